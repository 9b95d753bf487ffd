// Test support: a view of the overlay controllers' private state, one probe per controller.
// probe(controller) names each field as the controller holds it, without the trailing underscore;
// tests read through it and, to set up a case, may write through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CorvelMacNative/overlays/menu_overlay.h"
#include "CorvelMacNative/overlays/quick_popup.h"
#include "CorvelMacNative/overlays/roi_guide.h"
#include "CorvelMacNative/overlays/roi_selector.h"
#include "CorvelMacNative/overlays/screen_ar_overlay.h"
#include "CorvelMacNative/overlays/subtitle_card.h"

namespace overlays {

// The subtitle card's views, layout pins, configuration, lines and drag state.
struct SubtitleCardProbe {
  using Controller = SubtitleOverlayPanelController;
  // Binds references to the live controller and copies nothing, so a read after a controller call
  // shows the new state. The fields are private, so the controller has to befriend this struct.
  // Members are initialised in the order of their declarations below, whatever the order here, so
  // keep the two lists in step.
  explicit SubtitleCardProbe(Controller& c)
      : card(c),
        panel(c.panel_),
        contentView(c.contentView_),
        cardView(c.cardView_),
        gradientLayer(c.gradientLayer_),
        stackView(c.stackView_),
        dragBar(c.dragBar_),
        dragHintLabel(c.dragHintLabel_),
        centerBottomBtn(c.centerBottomBtn_),
        lockPosBtn(c.lockPosBtn_),
        historyStack(c.historyStack_),
        hist1View(c.hist1View_),
        hist2View(c.hist2View_),
        currentSlotStack(c.currentSlotStack_),
        speakerView(c.speakerView_),
        viView(c.viView_),
        enView(c.enView_),
        cardWidthMaxConstraint(c.cardWidthMaxConstraint_),
        cardWidthBandConstraint(c.cardWidthBandConstraint_),
        stackTopConstraint(c.stackTopConstraint_),
        stackBottomConstraint(c.stackBottomConstraint_),
        stackLeadingConstraint(c.stackLeadingConstraint_),
        stackTrailingConstraint(c.stackTrailingConstraint_),
        config(c.config_),
        isDragMode(c.isDragMode_),
        isSamplePreview(c.isSamplePreview_),
        gameClearedActiveLine(c.gameClearedActiveLine_),
        scrollEntries(c.scrollEntries_),
        scrollDecayTimer(c.scrollDecayTimer_),
        dragLocalKeyMonitor(c.dragLocalKeyMonitor_),
        dragGlobalKeyMonitor(c.dragGlobalKeyMonitor_),
        lastSeq(c.lastSeq_),
        lastSpeakerRaw(c.lastSpeakerRaw_),
        lastViRaw(c.lastViRaw_),
        lastEnRaw(c.lastEnRaw_) {}
  // Kept beside the field references because the step methods below need an object to call. It is
  // a plain reference: the probe holds no share in the controller and must not be used after the
  // controller is destroyed.
  Controller& card;
  // decltype on the bare member name gives the type the controller declares, and the & makes it an
  // alias. A changed field type is therefore picked up here without an edit, and a const field
  // stays read-only.
  decltype(Controller::panel_)& panel;
  decltype(Controller::contentView_)& contentView;
  decltype(Controller::cardView_)& cardView;
  decltype(Controller::gradientLayer_)& gradientLayer;
  decltype(Controller::stackView_)& stackView;
  decltype(Controller::dragBar_)& dragBar;
  decltype(Controller::dragHintLabel_)& dragHintLabel;
  decltype(Controller::centerBottomBtn_)& centerBottomBtn;
  decltype(Controller::lockPosBtn_)& lockPosBtn;
  decltype(Controller::historyStack_)& historyStack;
  decltype(Controller::hist1View_)& hist1View;
  decltype(Controller::hist2View_)& hist2View;
  decltype(Controller::currentSlotStack_)& currentSlotStack;
  decltype(Controller::speakerView_)& speakerView;
  decltype(Controller::viView_)& viView;
  decltype(Controller::enView_)& enView;
  decltype(Controller::cardWidthMaxConstraint_)& cardWidthMaxConstraint;
  decltype(Controller::cardWidthBandConstraint_)& cardWidthBandConstraint;
  decltype(Controller::stackTopConstraint_)& stackTopConstraint;
  decltype(Controller::stackBottomConstraint_)& stackBottomConstraint;
  decltype(Controller::stackLeadingConstraint_)& stackLeadingConstraint;
  decltype(Controller::stackTrailingConstraint_)& stackTrailingConstraint;
  // Assigning here changes the stored configuration and runs no controller method. A test that
  // wants the controller to act on the new values has to call a step such as applyStyle() itself.
  decltype(Controller::config_)& config;
  decltype(Controller::isDragMode_)& isDragMode;
  decltype(Controller::isSamplePreview_)& isSamplePreview;
  decltype(Controller::gameClearedActiveLine_)& gameClearedActiveLine;
  // Follows the live container through pushScrollEntry(). To compare the entries before and after
  // a push, copy them first: auto makes a copy, while auto& would show the later state on both
  // sides.
  decltype(Controller::scrollEntries_)& scrollEntries;
  decltype(Controller::scrollDecayTimer_)& scrollDecayTimer;
  decltype(Controller::dragLocalKeyMonitor_)& dragLocalKeyMonitor;
  decltype(Controller::dragGlobalKeyMonitor_)& dragGlobalKeyMonitor;
  decltype(Controller::lastSeq_)& lastSeq;
  decltype(Controller::lastSpeakerRaw_)& lastSpeakerRaw;
  decltype(Controller::lastViRaw_)& lastViRaw;
  decltype(Controller::lastEnRaw_)& lastEnRaw;

  // Its inner steps, driven one at a time.
  void relayout() { card.relayout(); }
  void applyStyle() { card.applyStyle(); }
  // The three strings share one type, so swapped arguments compile without complaint: the order is
  // speaker, vi, en, as in pushScrollEntry().
  void applyCurrentLine(const std::string& speaker, const std::string& vi, const std::string& en) {
    card.applyCurrentLine(speaker, vi, en);
  }
  // The caller picks the row, which is passed on by non-const reference so that the controller can
  // change that very view. The entry is read-only and need not come from scrollEntries.
  void applyHistoryEntry(OutlinedSubtitleView& row, const ScrollHistoryEntry& entry) {
    card.applyHistoryEntry(row, entry);
  }
  // The caller supplies the time, so a test can place entries at exact moments without waiting.
  // The controller's bool comes back unchanged.
  bool pushScrollEntry(std::int64_t seq, const std::string& speaker, const std::string& vi,
                       const std::string& en, platform::MonotonicTime now) {
    return card.pushScrollEntry(seq, speaker, vi, en, now);
  }
  void showSamplePreviewLines() { card.showSamplePreviewLines(); }
  void exitDragMode() { card.exitDragMode(); }
};
// The overload is picked by the controller's type, so tests write probe(c) for any of the six. The
// constructor is explicit, which keeps a controller from turning into a probe unasked.
inline SubtitleCardProbe probe(SubtitleOverlayPanelController& c) { return SubtitleCardProbe(c); }
// Dereferences without a null test, so the pointer must hold a controller. The probe keeps no copy
// of the shared_ptr: the caller must hold one while using the probe, and passing a temporary that
// is the sole owner leaves the references dangling once the statement ends.
inline SubtitleCardProbe probe(const std::shared_ptr<SubtitleOverlayPanelController>& c) {
  return SubtitleCardProbe(*c);
}

// The menu overlay's views, Esc monitors, boxes and visibility.
struct MenuOverlayProbe {
  using Controller = MenuOverlayPanelController;
  // No controller reference is kept here, unlike in SubtitleCardProbe, because this probe forwards
  // no methods. The field references alone still tie it to the controller's lifetime.
  explicit MenuOverlayProbe(Controller& c)
      : panel(c.panel_),
        container(c.container_),
        globalKeyMonitor(c.globalKeyMonitor_),
        localKeyMonitor(c.localKeyMonitor_),
        lastBoxes(c.lastBoxes_),
        isVisible(c.isVisible_) {}
  decltype(Controller::panel_)& panel;
  decltype(Controller::container_)& container;
  decltype(Controller::globalKeyMonitor_)& globalKeyMonitor;
  decltype(Controller::localKeyMonitor_)& localKeyMonitor;
  decltype(Controller::lastBoxes_)& lastBoxes;
  // Writing here changes the controller's record without calling its show or hide code, so the
  // panel stays as it was.
  decltype(Controller::isVisible_)& isVisible;
};
inline MenuOverlayProbe probe(MenuOverlayPanelController& c) { return MenuOverlayProbe(c); }
// An unqualified probe(pointer) is found from outside the namespace too, because
// argument-dependent lookup also searches the namespace of shared_ptr's template argument.
inline MenuOverlayProbe probe(const std::shared_ptr<MenuOverlayPanelController>& c) {
  return MenuOverlayProbe(*c);
}

// The quick popup's views, its shown text and visibility.
struct QuickPopupProbe {
  using Controller = QuickRoiPopupPanelController;
  explicit QuickPopupProbe(Controller& c)
      : panel(c.panel_),
        contentView(c.contentView_),
        effectView(c.effectView_),
        badgeLabel(c.badgeLabel_),
        dividerView(c.dividerView_),
        scrollView(c.scrollView_),
        docView(c.docView_),
        viLabel(c.viLabel_),
        copyBtn(c.copyBtn_),
        escHint(c.escHint_),
        closeBtn(c.closeBtn_),
        currentTranslatedVi(c.currentTranslatedVi_),
        isVisible(c.isVisible_) {}
  decltype(Controller::panel_)& panel;
  decltype(Controller::contentView_)& contentView;
  decltype(Controller::effectView_)& effectView;
  decltype(Controller::badgeLabel_)& badgeLabel;
  decltype(Controller::dividerView_)& dividerView;
  decltype(Controller::scrollView_)& scrollView;
  decltype(Controller::docView_)& docView;
  decltype(Controller::viLabel_)& viLabel;
  decltype(Controller::copyBtn_)& copyBtn;
  decltype(Controller::escHint_)& escHint;
  decltype(Controller::closeBtn_)& closeBtn;
  // An alias of the stored text, not of what viLabel displays: writing to this field leaves the
  // label as it was.
  decltype(Controller::currentTranslatedVi_)& currentTranslatedVi;
  decltype(Controller::isVisible_)& isVisible;
};
inline QuickPopupProbe probe(QuickRoiPopupPanelController& c) { return QuickPopupProbe(c); }
inline QuickPopupProbe probe(const std::shared_ptr<QuickRoiPopupPanelController>& c) {
  return QuickPopupProbe(*c);
}

// The region guide's panel, view and flash timer.
struct RoiGuideProbe {
  using Controller = RoiGuideOverlayController;
  // Copying a probe copies its references, so both probes alias one controller. Assigning one
  // probe to another does not compile, because references cannot be rebound.
  explicit RoiGuideProbe(Controller& c) : panel(c.panel_), view(c.view_), flashTimer(c.flashTimer_) {}
  decltype(Controller::panel_)& panel;
  decltype(Controller::view_)& view;
  decltype(Controller::flashTimer_)& flashTimer;
};
inline RoiGuideProbe probe(RoiGuideOverlayController& c) { return RoiGuideProbe(c); }
inline RoiGuideProbe probe(const std::shared_ptr<RoiGuideOverlayController>& c) { return RoiGuideProbe(*c); }

// The region selector's panel, view, screen, pending activation and Esc monitors.
struct RoiSelectorProbe {
  using Controller = RoiSelectorController;
  // A probe can be made before selection starts and read throughout: the references are bound to
  // the fields, not to the values they held at that moment.
  explicit RoiSelectorProbe(Controller& c)
      : panel(c.panel_),
        view(c.view_),
        isSelecting(c.isSelecting_),
        activeScreenFrame(c.activeScreenFrame_),
        pendingActivationWork(c.pendingActivationWork_),
        localKeyMonitor(c.localKeyMonitor_),
        globalKeyMonitor(c.globalKeyMonitor_) {}
  decltype(Controller::panel_)& panel;
  decltype(Controller::view_)& view;
  decltype(Controller::isSelecting_)& isSelecting;
  decltype(Controller::activeScreenFrame_)& activeScreenFrame;
  decltype(Controller::pendingActivationWork_)& pendingActivationWork;
  decltype(Controller::localKeyMonitor_)& localKeyMonitor;
  decltype(Controller::globalKeyMonitor_)& globalKeyMonitor;
};
inline RoiSelectorProbe probe(RoiSelectorController& c) { return RoiSelectorProbe(c); }
inline RoiSelectorProbe probe(const std::shared_ptr<RoiSelectorController>& c) {
  return RoiSelectorProbe(*c);
}

// The screen AR overlay's panel and layers, host rectangles, the player window's flags, the last surfaces,
// the render caches and the drawing counts.
struct ScreenArOverlayProbe {
  using Controller = ScreenArOverlayPanelController;
  explicit ScreenArOverlayProbe(Controller& c)
      : panel(c.panel_),
        container(c.container_),
        flatContainerLayer(c.flatContainerLayer_),
        phoneContainerLayer(c.phoneContainerLayer_),
        playerHostBounds(c.playerHostBounds_),
        externalHostBounds(c.externalHostBounds_),
        externalTargetWindowId(c.externalTargetWindowId_),
        externalWindowOffscreen(c.externalWindowOffscreen_),
        lastSurfaces(c.lastSurfaces_),
        occludedByPopover(c.occludedByPopover_),
        suppressedByPlayerWindow(c.suppressedByPlayerWindow_),
        appIsActive(c.appIsActive_),
        fullscreenTopHudInset(c.fullscreenTopHudInset_),
        lastFlatContentHash(c.lastFlatContentHash_),
        hasRenderedFlat(c.hasRenderedFlat_),
        phoneImage(c.phoneImage_),
        blockTextImageCache(c.blockTextImageCache_),
        excludeFromCapture(c.excludeFromCapture_),
        isVisible(c.isVisible_),
        hideGeneration(c.hideGeneration_),
        flatBuilds(c.flatBuilds_),
        textImagesRendered(c.textImagesRendered_),
        phoneImagesRendered(c.phoneImagesRendered_) {}
  decltype(Controller::panel_)& panel;
  decltype(Controller::container_)& container;
  decltype(Controller::flatContainerLayer_)& flatContainerLayer;
  decltype(Controller::phoneContainerLayer_)& phoneContainerLayer;
  decltype(Controller::playerHostBounds_)& playerHostBounds;
  decltype(Controller::externalHostBounds_)& externalHostBounds;
  decltype(Controller::externalTargetWindowId_)& externalTargetWindowId;
  decltype(Controller::externalWindowOffscreen_)& externalWindowOffscreen;
  decltype(Controller::lastSurfaces_)& lastSurfaces;
  decltype(Controller::occludedByPopover_)& occludedByPopover;
  decltype(Controller::suppressedByPlayerWindow_)& suppressedByPlayerWindow;
  decltype(Controller::appIsActive_)& appIsActive;
  decltype(Controller::fullscreenTopHudInset_)& fullscreenTopHudInset;
  // The hash and hasRenderedFlat are separate fields: writing one leaves the other, so a test that
  // stages an earlier render has to consider both.
  decltype(Controller::lastFlatContentHash_)& lastFlatContentHash;
  decltype(Controller::hasRenderedFlat_)& hasRenderedFlat;
  decltype(Controller::phoneImage_)& phoneImage;
  decltype(Controller::blockTextImageCache_)& blockTextImageCache;
  decltype(Controller::excludeFromCapture_)& excludeFromCapture;
  decltype(Controller::isVisible_)& isVisible;
  decltype(Controller::hideGeneration_)& hideGeneration;
  // For these counts, copy the value before the step under test. With auto, 3 before and 4 after
  // differ by 1; with auto& the earlier name reads 4 too and the difference is 0.
  decltype(Controller::flatBuilds_)& flatBuilds;
  decltype(Controller::textImagesRendered_)& textImagesRendered;
  decltype(Controller::phoneImagesRendered_)& phoneImagesRendered;
};
// Even a const probe lets a test write: const applies to the probe itself and not to what its
// references name.
inline ScreenArOverlayProbe probe(ScreenArOverlayPanelController& c) { return ScreenArOverlayProbe(c); }
inline ScreenArOverlayProbe probe(const std::shared_ptr<ScreenArOverlayPanelController>& c) {
  return ScreenArOverlayProbe(*c);
}

}  // namespace overlays
