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
constexpr platform::Font kTextFont{15, platform::FontWeight::regular};
constexpr double kMargin = 16;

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
  std::shared_ptr<QuickRoiPopupPanelController> controller(new QuickRoiPopupPanelController(application));
  controller->build();
  return controller;
}

void QuickRoiPopupPanelController::build() {
  const std::weak_ptr<QuickRoiPopupPanelController> weakSelf = weak_from_this();
  panel = std::make_shared<platform::Panel>(application_, Rect{120, 200, 460, 170},
                                            platform::style::nonactivatingPanel, platform::Backing::buffered,
                                            /*defer=*/false);
  applyOverlayPanelSettings(*panel, kCollectionAllSpacesNoCycleAuxiliary);
  panel->hasShadow = true;
  panel->ignoresMouseEvents = false;

  contentView = std::make_shared<DraggableOverlayView>();
  contentView->wantsLayer = true;
  contentView->layer().backgroundColor = Color{0, 0, 0, 0};
  contentView->layer().cornerRadius = 12;
  contentView->layer().masksToBounds = true;
  contentView->layer().borderWidth = 1;
  contentView->layer().borderColor = Color{1, 1, 1, 0.2};
  contentView->onEscapePressed = [weakSelf] {
    if (const auto self = weakSelf.lock()) self->hide(/*notify=*/true);
  };
  panel->setContentView(contentView);

  effectView = std::make_shared<platform::VisualEffectView>();
  effectView->material = platform::VisualEffectMaterial::hudWindow;
  effectView->blendingMode = platform::VisualEffectBlendingMode::behindWindow;
  effectView->state = platform::VisualEffectState::active;
  effectView->appearance = "darkAqua";
  effectView->wantsLayer = true;
  effectView->layer().backgroundColor = Color{0.133, 0.141, 0.169, 0.45};

  badgeLabel = std::make_shared<platform::Label>("Dịch nhanh");
  badgeLabel->font = {12, platform::FontWeight::semibold};
  badgeLabel->textColor = {0.831, 0.843, 0.878, 1};

  copyBtn = std::make_shared<platform::Button>(kQuickPopupCopyTitle);
  copyBtn->isBordered = false;
  copyBtn->font = platform::Font{11, platform::FontWeight::medium};
  copyBtn->contentTintColor = kButtonTint;
  copyBtn->action = [weakSelf] {
    if (const auto self = weakSelf.lock()) self->copyClicked();
  };

  escHint = std::make_shared<platform::Label>("ESC");
  escHint->font = {9.5, platform::FontWeight::semibold};
  escHint->textColor = {0.659, 0.678, 0.722, 1};
  escHint->alignment = platform::TextAlignment::center;
  escHint->wantsLayer = true;
  escHint->layer().backgroundColor = Color{1, 1, 1, 0.1};
  escHint->layer().borderColor = Color{1, 1, 1, 0.16};
  escHint->layer().borderWidth = 1;
  escHint->layer().cornerRadius = 4;

  closeBtn = std::make_shared<platform::Button>("✕");
  closeBtn->isBordered = false;
  closeBtn->font = platform::Font{12, platform::FontWeight::medium};
  closeBtn->contentTintColor = kButtonTint;
  closeBtn->action = [weakSelf] {
    if (const auto self = weakSelf.lock()) self->closeClicked();
  };

  dividerView = std::make_shared<platform::View>();
  dividerView->wantsLayer = true;
  dividerView->layer().backgroundColor = Color{1, 1, 1, 0.11};

  scrollView = std::make_shared<platform::ScrollView>();
  scrollView->drawsBackground = false;
  scrollView->hasVerticalScroller = true;
  scrollView->hasHorizontalScroller = false;
  scrollView->autohidesScrollers = true;
  scrollView->scrollerStyle = platform::ScrollerStyle::overlay;
  scrollView->borderType = platform::BorderType::none;
  docView = std::make_shared<FlippedQuickContentView>();
  viLabel = std::make_shared<platform::Label>();
  viLabel->font = kTextFont;
  viLabel->textColor = kTextColor;
  viLabel->maximumNumberOfLines = 0;
  viLabel->lineBreakMode = platform::LineBreakMode::wordWrapping;
  viLabel->wraps = true;
  docView->addSubview(viLabel);
  scrollView->setDocumentView(docView);

  for (const auto& view : std::initializer_list<std::shared_ptr<platform::View>>{
           effectView, badgeLabel, copyBtn, escHint, closeBtn, dividerView, scrollView}) {
    contentView->addSubview(view);
  }

  // The header row hangs on the badge's vertical centre (alignHeaderRow places it once text can
  // be measured); the trailing controls stand from the right edge: close 10 in, the hint 6 left
  // of it, copy 8 left of the hint.
  closeTop_ = LayoutPin::make(*closeBtn, PinAttribute::top, 11);
  escTop_ = LayoutPin::make(*escHint, PinAttribute::top, 11);
  copyTop_ = LayoutPin::make(*copyBtn, PinAttribute::top, 11);
  LayoutPin::activate({
      LayoutPin::make(*effectView, PinAttribute::top, 0),
      LayoutPin::make(*effectView, PinAttribute::bottom, 0),
      LayoutPin::make(*effectView, PinAttribute::leading, 0),
      LayoutPin::make(*effectView, PinAttribute::trailing, 0),
      LayoutPin::make(*badgeLabel, PinAttribute::top, 11),
      LayoutPin::make(*badgeLabel, PinAttribute::leading, 16),
      closeTop_,
      LayoutPin::make(*closeBtn, PinAttribute::trailing, -10),
      LayoutPin::make(*closeBtn, PinAttribute::width, 24),
      LayoutPin::make(*closeBtn, PinAttribute::height, 24),
      escTop_,
      LayoutPin::make(*escHint, PinAttribute::trailing, -10 - 24 - 6),
      LayoutPin::make(*escHint, PinAttribute::width, 30),
      LayoutPin::make(*escHint, PinAttribute::height, 17),
      copyTop_,
      LayoutPin::make(*copyBtn, PinAttribute::trailing, -10 - 24 - 6 - 30 - 8),
      LayoutPin::make(*dividerView, PinAttribute::top, 38),
      LayoutPin::make(*dividerView, PinAttribute::leading, 0),
      LayoutPin::make(*dividerView, PinAttribute::trailing, 0),
      LayoutPin::make(*dividerView, PinAttribute::height, 1),
      LayoutPin::make(*scrollView, PinAttribute::top, 38 + 1 + 12),
      LayoutPin::make(*scrollView, PinAttribute::leading, 18),
      LayoutPin::make(*scrollView, PinAttribute::trailing, -14),
      LayoutPin::make(*scrollView, PinAttribute::bottom, -14),
      // The document is as wide as the clip view and as tall as its text.
      LayoutPin::make(*docView, PinAttribute::top, 0),
      LayoutPin::make(*docView, PinAttribute::leading, 0),
      LayoutPin::make(*docView, PinAttribute::trailing, 0),
      LayoutPin::make(*viLabel, PinAttribute::top, 0),
      LayoutPin::make(*viLabel, PinAttribute::leading, 0),
      LayoutPin::make(*viLabel, PinAttribute::trailing, -4),
      LayoutPin::make(*viLabel, PinAttribute::bottom, 0),
  });
}

void QuickRoiPopupPanelController::alignHeaderRow() {
  const double badgeCentre = 11 + badgeLabel->fittingSize().height / 2;
  closeTop_->setConstant(badgeCentre - 24.0 / 2);
  escTop_->setConstant(badgeCentre - 17.0 / 2);
  copyTop_->setConstant(badgeCentre - copyBtn->fittingSize().height / 2);
}

void QuickRoiPopupPanelController::resetCopyButton() {
  copyBtn->title = kQuickPopupCopyTitle;
  copyBtn->contentTintColor = kButtonTint;
  copyBtn->invalidateIntrinsicContentSize();
  copyBtn->setNeedsDisplay();
}

void QuickRoiPopupPanelController::show(const std::string& vi, double x, double y) {
  currentTranslatedVi = platform::trimWhitespaceAndNewlines(vi);
  resetCopyButton();
  const platform::AttributedText text = popupText(currentTranslatedVi);
  viLabel->setAttributedText(text);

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
    if (const auto main = application_.mainScreen()) v = main->visibleFrame;
  }

  const double w = std::min(std::max(0.34 * v.width, 340.0), 520.0);
  const double measured = platform::textEngine().measure(text, w - 36).height;
  const double h = std::min(std::max(std::ceil(measured) + 74, 108.0), 440.0);
  // Where the two bounds cross, the left and bottom margins win.
  double originX = t.x + x * t.width;
  originX = std::max(std::min(originX, platform::maxX(v) - w - kMargin), v.x + kMargin);
  double originY = platform::maxY(t) - y * t.height - h - 12;
  originY = std::max(std::min(originY, platform::maxY(v) - h - kMargin), v.y + kMargin);

  panel->setFrame({originX, originY, w, h}, /*display=*/true);
  alignHeaderRow();
  contentView->layoutSubtreeIfNeeded();
  scrollView->contentView()->scrollToPoint({0, 0});
  scrollView->reflectScrolledClipView(*scrollView->contentView());
  isVisible = true;
  panel->orderFrontRegardless();
}

void QuickRoiPopupPanelController::hide(bool notify) {
  const bool wasVisible = isVisible || panel->isVisible();
  isVisible = false;
  panel->orderOut();
  if (notify && wasVisible && onDismissed) onDismissed();
}

void QuickRoiPopupPanelController::updateHostBounds(std::optional<platform::Rect> rect) {
  hostBounds_ = hostBoundsFrom(rect);
}

void QuickRoiPopupPanelController::copyClicked() {
  if (currentTranslatedVi.empty()) return;
  platform::Pasteboard& pasteboard = platform::Pasteboard::general();
  pasteboard.clearContents();
  pasteboard.setString(currentTranslatedVi);
  copyBtn->title = kQuickPopupCopiedTitle;
  copyBtn->contentTintColor = kCopiedTint;
  copyBtn->invalidateIntrinsicContentSize();
  copyBtn->setNeedsDisplay();
  const std::weak_ptr<QuickRoiPopupPanelController> weakSelf = weak_from_this();
  application_.queue().asyncAfter(std::chrono::milliseconds(1400), [weakSelf] {
    if (const auto self = weakSelf.lock()) self->resetCopyButton();
  });
}

}  // namespace overlays
