/*
 * Builds and drives a small floating card that shows one translated text. The views and their
 * callbacks are created once; after that each show trims the text, picks a target rectangle, sizes
 * the card to the measured text, clamps it to a screen and orders the panel front. The stored text
 * is shared between showing and copying, so the copy button puts out exactly what the label was
 * given. Esc and the close button both end in the hiding path that notifies, while a caller can
 * hide without a report. Callbacks hold the controller weakly.
 */
#include "CorvelMacNative/overlays/quick_popup.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "CorvelMacNative/overlays/overlay_geometry.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/system/pasteboard.h"
#include "CorvelMacNative/platform/api/text/unicode_text.h"
#include "CorvelMacNative/platform/api/windows/pinned_layout.h"

namespace overlays {
namespace {

using platform::Color;
using platform::LayoutPin;
using platform::PinAttribute;
using platform::Rect;

constexpr Color kButtonTint{0.706, 0.722, 0.769, 1};
constexpr Color kCopiedTint{0.204, 0.827, 0.6, 1};
constexpr Color kTextColor{0.957, 0.957, 0.965, 1};
// The label and popupText share this font, so the height measured in show is that of the text on
// the card.
constexpr platform::Font kTextFont{15, platform::FontWeight::regular};
// Smallest gap, in points, that show keeps between the card and the edges of the visible frame.
constexpr double kMargin = 16;

// One attributed text serves both the measuring and the label. If the line spacing or font were
// set in only one of them, the card height would no longer fit the text.
platform::AttributedText popupText(const std::string& text) {
  platform::AttributedText attributed;
  attributed.text = text;
  attributed.font = kTextFont;
  attributed.color = kTextColor;
  attributed.paragraph.lineSpacing = 5;
  return attributed;
}

}  // namespace

std::shared_ptr<QuickRoiPopupPanelController> QuickRoiPopupPanelController::make(
    platform::Application& application) {
  // The constructor is private, which rules out make_shared. Building is a second step because
  // build calls weak_from_this, which yields an empty pointer until a shared_ptr owns the object.
  std::shared_ptr<QuickRoiPopupPanelController> controller(new QuickRoiPopupPanelController(application));
  controller->build();
  return controller;
}

void QuickRoiPopupPanelController::build() {
  const std::weak_ptr<QuickRoiPopupPanelController> weakSelf = weak_from_this();
  // This frame is only a starting value; show sets the real one before the panel is ordered front.
  panel_ = std::make_shared<platform::Panel>(application_, Rect{120, 200, 460, 170},
                                             platform::style::nonactivatingPanel, platform::Backing::buffered,
                                             /*defer=*/false);
  applyOverlayPanelSettings(*panel_, kCollectionAllSpacesNoCycleAuxiliary);
  panel_->hasShadow = true;
  // The card needs the mouse for its buttons and scrolling. It is set after the shared overlay
  // settings so that this value is the one that stands.
  panel_->ignoresMouseEvents = false;

  contentView_ = std::make_shared<DraggableOverlayView>();
  contentView_->wantsLayer = true;
  contentView_->layer().backgroundColor = Color{0, 0, 0, 0};
  contentView_->layer().cornerRadius = 12;
  // Clips the effect view, which fills the card edge to edge, to the rounded corners.
  contentView_->layer().masksToBounds = true;
  contentView_->layer().borderWidth = 1;
  contentView_->layer().borderColor = Color{1, 1, 1, 0.2};
  // The controller owns this view and the view owns the callback, so a strong capture would form a
  // cycle and neither would be freed.
  contentView_->onEscapePressed = [weakSelf] {
    if (const auto self = weakSelf.lock()) self->hide(/*notify=*/true);
  };
  panel_->setContentView(contentView_);

  effectView_ = std::make_shared<platform::VisualEffectView>();
  effectView_->material = platform::VisualEffectMaterial::hudWindow;
  effectView_->blendingMode = platform::VisualEffectBlendingMode::behindWindow;
  effectView_->state = platform::VisualEffectState::active;
  effectView_->appearance = "darkAqua";
  effectView_->wantsLayer = true;
  effectView_->layer().backgroundColor = Color{0.133, 0.141, 0.169, 0.45};

  badgeLabel_ = std::make_shared<platform::Label>("Dịch nhanh");
  badgeLabel_->font = {12, platform::FontWeight::semibold};
  badgeLabel_->textColor = {0.831, 0.843, 0.878, 1};

  copyBtn_ = std::make_shared<platform::Button>(kQuickPopupCopyTitle);
  copyBtn_->isBordered = false;
  copyBtn_->font = platform::Font{11, platform::FontWeight::medium};
  copyBtn_->contentTintColor = kButtonTint;
  copyBtn_->action = [weakSelf] {
    if (const auto self = weakSelf.lock()) self->copyClicked();
  };

  escHint_ = std::make_shared<platform::Label>("ESC");
  escHint_->font = {9.5, platform::FontWeight::semibold};
  escHint_->textColor = {0.659, 0.678, 0.722, 1};
  escHint_->alignment = platform::TextAlignment::center;
  escHint_->wantsLayer = true;
  escHint_->layer().backgroundColor = Color{1, 1, 1, 0.1};
  escHint_->layer().borderColor = Color{1, 1, 1, 0.16};
  escHint_->layer().borderWidth = 1;
  escHint_->layer().cornerRadius = 4;

  closeBtn_ = std::make_shared<platform::Button>("✕");
  closeBtn_->isBordered = false;
  closeBtn_->font = platform::Font{12, platform::FontWeight::medium};
  closeBtn_->contentTintColor = kButtonTint;
  closeBtn_->action = [weakSelf] {
    if (const auto self = weakSelf.lock()) self->closeClicked();
  };

  dividerView_ = std::make_shared<platform::View>();
  dividerView_->wantsLayer = true;
  dividerView_->layer().backgroundColor = Color{1, 1, 1, 0.11};

  scrollView_ = std::make_shared<platform::ScrollView>();
  scrollView_->drawsBackground = false;
  scrollView_->hasVerticalScroller = true;
  scrollView_->hasHorizontalScroller = false;
  scrollView_->autohidesScrollers = true;
  scrollView_->scrollerStyle = platform::ScrollerStyle::overlay;
  scrollView_->borderType = platform::BorderType::none;
  docView_ = std::make_shared<FlippedQuickContentView>();
  viLabel_ = std::make_shared<platform::Label>();
  viLabel_->font = kTextFont;
  viLabel_->textColor = kTextColor;
  // Zero means no limit on lines; a long text grows the document and is scrolled instead of cut.
  viLabel_->maximumNumberOfLines = 0;
  viLabel_->lineBreakMode = platform::LineBreakMode::wordWrapping;
  viLabel_->wraps = true;
  docView_->addSubview(viLabel_);
  scrollView_->setDocumentView(docView_);

  for (const auto& view : std::initializer_list<std::shared_ptr<platform::View>>{
           effectView_, badgeLabel_, copyBtn_, escHint_, closeBtn_, dividerView_, scrollView_}) {
    contentView_->addSubview(view);
  }

  // The header row hangs on the badge's vertical centre (alignHeaderRow places it once text can
  // be measured); the trailing controls stand from the right edge: close 10 in, the hint 6 left
  // of it, copy 8 left of the hint.
  closeTop_ = LayoutPin::make(*closeBtn_, PinAttribute::top, 11);
  escTop_ = LayoutPin::make(*escHint_, PinAttribute::top, 11);
  copyTop_ = LayoutPin::make(*copyBtn_, PinAttribute::top, 11);
  // Offsets from the right and bottom are negative: the hint ends at -40 and the copy button at
  // -78. Copy has no width pin, so its title decides its width. The text loses 18 + 14 + 4 = 36
  // points of the card's width, and the scroll area 51 + 14 = 65 of its height; show relies on
  // both when it computes the card size, so change them together.
  LayoutPin::activate({
      LayoutPin::make(*effectView_, PinAttribute::top, 0),
      LayoutPin::make(*effectView_, PinAttribute::bottom, 0),
      LayoutPin::make(*effectView_, PinAttribute::leading, 0),
      LayoutPin::make(*effectView_, PinAttribute::trailing, 0),
      LayoutPin::make(*badgeLabel_, PinAttribute::top, 11),
      LayoutPin::make(*badgeLabel_, PinAttribute::leading, 16),
      closeTop_,
      LayoutPin::make(*closeBtn_, PinAttribute::trailing, -10),
      LayoutPin::make(*closeBtn_, PinAttribute::width, 24),
      LayoutPin::make(*closeBtn_, PinAttribute::height, 24),
      escTop_,
      LayoutPin::make(*escHint_, PinAttribute::trailing, -10 - 24 - 6),
      LayoutPin::make(*escHint_, PinAttribute::width, 30),
      LayoutPin::make(*escHint_, PinAttribute::height, 17),
      copyTop_,
      LayoutPin::make(*copyBtn_, PinAttribute::trailing, -10 - 24 - 6 - 30 - 8),
      LayoutPin::make(*dividerView_, PinAttribute::top, 38),
      LayoutPin::make(*dividerView_, PinAttribute::leading, 0),
      LayoutPin::make(*dividerView_, PinAttribute::trailing, 0),
      LayoutPin::make(*dividerView_, PinAttribute::height, 1),
      LayoutPin::make(*scrollView_, PinAttribute::top, 38 + 1 + 12),
      LayoutPin::make(*scrollView_, PinAttribute::leading, 18),
      LayoutPin::make(*scrollView_, PinAttribute::trailing, -14),
      LayoutPin::make(*scrollView_, PinAttribute::bottom, -14),
      // The document is as wide as the clip view and as tall as its text.
      LayoutPin::make(*docView_, PinAttribute::top, 0),
      LayoutPin::make(*docView_, PinAttribute::leading, 0),
      LayoutPin::make(*docView_, PinAttribute::trailing, 0),
      LayoutPin::make(*viLabel_, PinAttribute::top, 0),
      LayoutPin::make(*viLabel_, PinAttribute::leading, 0),
      LayoutPin::make(*viLabel_, PinAttribute::trailing, -4),
      LayoutPin::make(*viLabel_, PinAttribute::bottom, 0),
  });
}

// Each top is the badge's centre less half the control's height. With a badge 16 high the centre
// is 11 + 8 = 19, so the close button starts at 7 and the hint at 10.5. The 11, 24 and 17 repeat
// the pins set in build and must follow them.
void QuickRoiPopupPanelController::alignHeaderRow() {
  const double badgeCentre = 11 + badgeLabel_->fittingSize().height / 2;
  closeTop_->setConstant(badgeCentre - 24.0 / 2);
  escTop_->setConstant(badgeCentre - 17.0 / 2);
  copyTop_->setConstant(badgeCentre - copyBtn_->fittingSize().height / 2);
}

void QuickRoiPopupPanelController::resetCopyButton() {
  copyBtn_->title = kQuickPopupCopyTitle;
  copyBtn_->contentTintColor = kButtonTint;
  // The two titles differ in length and the button's width comes from its title, so the old size
  // has to be dropped.
  copyBtn_->invalidateIntrinsicContentSize();
  copyBtn_->setNeedsDisplay();
}

// Can be called again while the card is up: text, button state, frame and scroll position are all
// renewed. A text that trims to nothing still gives a card, of the smallest height.
void QuickRoiPopupPanelController::show(const std::string& vi, double x, double y) {
  currentTranslatedVi_ = platform::trimWhitespaceAndNewlines(vi);
  resetCopyButton();
  const platform::AttributedText text = popupText(currentTranslatedVi_);
  viLabel_->setAttributedText(text);

  // The video rectangle comes first, then the screen of the last region selection, then the main
  // screen. This target only places the anchor point; the limits come from the visible frame found
  // below.
  const Rect t = hostBounds_             ? *hostBounds_
                 : preferredScreenFrame_ ? *preferredScreenFrame_
                                         : mainScreenFrame(application_);
  Rect v = kNoScreenFrame;
  bool found = false;
  for (const platform::Display& screen : application_.screens()) {
    if (platform::contains(screen.frame, {platform::midX(t), platform::midY(t)})) {
      v = screen.visibleFrame;
      found = true;
      break;
    }
  }
  if (!found) {
    // Reached when the target's centre lies on no screen. Without a main screen either, v stays
    // kNoScreenFrame.
    if (const auto main = application_.mainScreen()) v = main->visibleFrame;
  }

  // About a third of the screen, within 340 to 520 points: a visible width of 1440 gives 489.6,
  // 1920 gives 652.8 and is cut to 520, and 900 gives 306 and is raised to 340.
  const double w = std::min(std::max(0.34 * v.width, 340.0), 520.0);
  const double measured = platform::textEngine().measure(text, w - 36).height;
  // The 74 covers the header and the bottom inset, with 9 points to spare. A measured height of
  // 100.2 gives 101 + 74 = 175; beyond 366 the card stays at 440 and the text scrolls.
  const double h = std::min(std::max(std::ceil(measured) + 74, 108.0), 440.0);
  // Where the two bounds cross, the left and bottom margins win.
  double originX = t.x + x * t.width;
  originX = std::max(std::min(originX, platform::maxX(v) - w - kMargin), v.x + kMargin);
  // The fraction y counts down from the top while screen coordinates grow upward. With a target
  // from 0 to 900, y = 0.5 and h = 175, the origin is 900 - 450 - 175 - 12 = 263, which puts the
  // card's top at 438, 12 below the point at 450.
  double originY = platform::maxY(t) - y * t.height - h - 12;
  originY = std::max(std::min(originY, platform::maxY(v) - h - kMargin), v.y + kMargin);

  panel_->setFrame({originX, originY, w, h}, /*display=*/true);
  // The new pin constants must be in place before the layout pass, and the layout must be done
  // before scrolling, so that the scroll view works with the new document size.
  alignHeaderRow();
  contentView_->layoutSubtreeIfNeeded();
  // An earlier text may have been left scrolled down. The document is flipped, so the zero point
  // is its top.
  scrollView_->contentView()->scrollToPoint({0, 0});
  scrollView_->reflectScrolledClipView(*scrollView_->contentView());
  isVisible_ = true;
  panel_->orderFrontRegardless();
}

void QuickRoiPopupPanelController::hide(bool notify) {
  // Read before the state is cleared, so that a second hide finds nothing visible and reports
  // nothing.
  const bool wasVisible = isVisible_ || panel_->isVisible();
  isVisible_ = false;
  panel_->orderOut();
  // Runs last, when the card is already out and marked hidden, so a handler may call show again
  // without its work being undone here.
  if (notify && wasVisible && onDismissed) onDismissed();
}

void QuickRoiPopupPanelController::updateHostBounds(std::optional<platform::Rect> rect) {
  hostBounds_ = hostBoundsFrom(rect);
}

void QuickRoiPopupPanelController::copyClicked() {
  // With no text the pasteboard keeps what it holds.
  if (currentTranslatedVi_.empty()) return;
  platform::Pasteboard& pasteboard = platform::Pasteboard::general();
  pasteboard.clearContents();
  pasteboard.setString(currentTranslatedVi_);
  copyBtn_->title = kQuickPopupCopiedTitle;
  copyBtn_->contentTintColor = kCopiedTint;
  copyBtn_->invalidateIntrinsicContentSize();
  copyBtn_->setNeedsDisplay();
  const std::weak_ptr<QuickRoiPopupPanelController> weakSelf = weak_from_this();
  // The weak pointer lets the controller go away before the delay ends; the late call then does
  // nothing.
  application_.queue().asyncAfter(std::chrono::milliseconds(1400), [weakSelf] {
    if (const auto self = weakSelf.lock()) self->resetCopyButton();
  });
}

}  // namespace overlays
