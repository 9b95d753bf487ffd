/*
 * Builds the subtitle panel with its tree of rows, and keeps its width, place and contents in step
 * with the configuration and the host's video rectangle. Changes to either are stored first and
 * end in relayout, which picks a target rectangle, limits the card's width, measures the card and
 * derives the panel's frame from that size. The geometry itself sits in two free functions that
 * depend only on their arguments. The views exist only after build, so make runs it before handing
 * the controller out.
 */
#include "CorvelMacNative/overlays/subtitle_card.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "CorvelMacNative/overlays/overlay_geometry.h"
#include "CorvelMacNative/platform/api/windows/animation.h"

namespace overlays {
namespace {

using platform::Color;
using platform::PinAttribute;
using platform::PinRelation;
using platform::Rect;

constexpr double kNoScreenWidth = 1440;
constexpr Color kClear{0, 0, 0, 0};

std::shared_ptr<OutlinedSubtitleView> subtitleRow() { return std::make_shared<OutlinedSubtitleView>(); }

std::shared_ptr<platform::StackView> column(double spacing) {
  auto stack = std::make_shared<platform::StackView>(platform::StackOrientation::vertical, spacing);
  stack->alignment = platform::StackAlignment::center;
  stack->wantsLayer = true;
  stack->layer().masksToBounds = false;
  return stack;
}

}  // namespace

std::shared_ptr<SubtitleOverlayPanelController> SubtitleOverlayPanelController::make(
    platform::Application& application) {
  // The build step cannot move into the constructor: weak_from_this yields an empty pointer until
  // a shared_ptr owns the object, and the callbacks would then do nothing.
  std::shared_ptr<SubtitleOverlayPanelController> controller(new SubtitleOverlayPanelController(application));
  controller->build();
  return controller;
}

SubtitleOverlayPanelController::SubtitleOverlayPanelController(platform::Application& application)
    : application_(application) {}

SubtitleOverlayPanelController::~SubtitleOverlayPanelController() {
  scrollDecayTimer_.stop();
  removeDragKeyMonitors();
}

double SubtitleOverlayPanelController::mainScreenWidth(double fallback) const {
  const auto screen = application_.mainScreen();
  return screen ? screen->frame.width : fallback;
}

void SubtitleOverlayPanelController::build() {
  // The callbacks capture this weak pointer because the controller owns the views and the timer
  // that hold them; a strong capture would form a cycle and the destructor would never run.
  const std::weak_ptr<SubtitleOverlayPanelController> weakSelf = weak_from_this();

  // The panel: centred low on the main screen until the first placement.
  const double screenWidth = mainScreenWidth(kNoScreenWidth);
  // The 40-point margin decides only on screens narrower than 200 points; 1440 gives a width of
  // 1152 and a left edge at 144.
  const double width = std::min(0.8 * screenWidth, screenWidth - 40);
  panel_ = std::make_shared<platform::Panel>(application_, Rect{(screenWidth - width) / 2, 80, width, 360},
                                             platform::style::nonactivatingPanel, platform::Backing::buffered,
                                             /*defer=*/false);
  panel_->releasedWhenClosed = false;
  panel_->floatingPanel = true;
  panel_->level = 1000;
  panel_->collectionBehavior = platform::collection::canJoinAllSpaces | platform::collection::stationary |
                               platform::collection::ignoresCycle | platform::collection::fullScreenAuxiliary;
  panel_->opaque = false;
  panel_->backgroundColor = kClear;
  panel_->hasShadow = false;
  panel_->ignoresMouseEvents = true;
  panel_->sharingType = platform::SharingType::none;
  // The card must stay above the game while the game is the active application.
  panel_->hidesOnDeactivate = false;

  contentView_ = std::make_shared<DraggableOverlayView>();
  contentView_->wantsLayer = true;
  contentView_->layer().masksToBounds = false;
  contentView_->onMoved = [weakSelf](platform::Point origin) {
    if (const auto self = weakSelf.lock()) self->handlePanelMoved(origin);
  };
  contentView_->onEscapePressed = [weakSelf] {
    if (const auto self = weakSelf.lock()) self->exitDragMode();
  };
  panel_->setContentView(contentView_);

  cardView_ = std::make_shared<platform::View>();
  cardView_->wantsLayer = true;
  cardView_->layer().cornerRadius = 10;
  cardView_->layer().masksToBounds = false;
  contentView_->addSubview(cardView_);

  gradientLayer_ = std::make_shared<platform::GradientLayer>();
  gradientLayer_->hidden = true;
  gradientLayer_->startPoint = {0.5, 1};
  gradientLayer_->endPoint = {0.5, 0};
  gradientLayer_->cornerRadius = 6;
  // Index 0 puts the gradient behind the rows. No pin sizes this layer, so relayout has to copy
  // the card's bounds to it.
  cardView_->layer().insertSublayer(gradientLayer_, 0);

  stackView_ = column(4);
  dragBar_ = std::make_shared<platform::StackView>(platform::StackOrientation::horizontal, 8);
  dragBar_->alignment = platform::StackAlignment::center;
  dragBar_->setHidden(true);
  dragHintLabel_ = std::make_shared<platform::Label>("Kéo thả vị trí phụ đề · ESC / Enter để khóa");
  dragHintLabel_->font = {11.5, platform::FontWeight::semibold};
  dragHintLabel_->textColor = {0.49, 0.83, 0.99, 1};
  centerBottomBtn_ = std::make_shared<platform::Button>("Về giữa đáy");
  lockPosBtn_ = std::make_shared<platform::Button>("Khóa vị trí (ESC)");
  centerBottomBtn_->controlSize = platform::ControlSize::small;
  lockPosBtn_->controlSize = platform::ControlSize::small;
  centerBottomBtn_->action = [weakSelf] {
    if (const auto self = weakSelf.lock()) self->resetCenterBottomClicked();
  };
  lockPosBtn_->action = [weakSelf] {
    if (const auto self = weakSelf.lock()) self->lockPositionClicked();
  };
  dragBar_->addArrangedSubview(dragHintLabel_);
  dragBar_->addArrangedSubview(centerBottomBtn_);
  dragBar_->addArrangedSubview(lockPosBtn_);

  historyStack_ = column(4);
  historyStack_->setHidden(true);
  hist1View_ = subtitleRow();
  hist2View_ = subtitleRow();
  // The older row is the fainter one, so lines fade with age towards the top.
  hist1View_->setAlphaValue(0.58);
  hist2View_->setAlphaValue(0.8);
  hist1View_->setHidden(true);
  hist2View_->setHidden(true);
  historyStack_->addArrangedSubview(hist1View_);
  historyStack_->addArrangedSubview(hist2View_);

  currentSlotStack_ = column(2);
  speakerView_ = subtitleRow();
  viView_ = subtitleRow();
  enView_ = subtitleRow();
  speakerView_->setHidden(true);
  enView_->setHidden(true);
  currentSlotStack_->addArrangedSubview(speakerView_);
  currentSlotStack_->addArrangedSubview(viView_);
  currentSlotStack_->addArrangedSubview(enView_);

  stackView_->addArrangedSubview(dragBar_);
  stackView_->addArrangedSubview(historyStack_);
  stackView_->addArrangedSubview(currentSlotStack_);
  cardView_->addSubview(stackView_);

  // The card hangs at the bottom centre of the panel, as tall as its rows.
  const auto screen = application_.mainScreen();
  // A starting width only; updateCardWidthConstraints replaces it once it runs. 1123.2 is 78 % of
  // the 1440 points assumed without a screen.
  const double w0 = screen ? std::max(0.78 * screen->frame.width, 480.0) : 1123.2;
  const auto cardCenterX = platform::LayoutPin::make(*cardView_, PinAttribute::centerX, 0);
  const auto cardBottom = platform::LayoutPin::make(*cardView_, PinAttribute::bottom, -4);
  cardWidthMaxConstraint_ =
      platform::LayoutPin::make(*cardView_, PinAttribute::width, w0, PinRelation::atMost);
  // An exact width, unlike the upper limit above. It is not in the list activated below, but its
  // constant is kept equal to the limit's.
  cardWidthBandConstraint_ = platform::LayoutPin::make(*cardView_, PinAttribute::width, w0);
  stackTopConstraint_ = platform::LayoutPin::make(*stackView_, PinAttribute::top, 8);
  stackBottomConstraint_ = platform::LayoutPin::make(*stackView_, PinAttribute::bottom, -8);
  stackLeadingConstraint_ = platform::LayoutPin::make(*stackView_, PinAttribute::leading, 18);
  stackTrailingConstraint_ = platform::LayoutPin::make(*stackView_, PinAttribute::trailing, -18);
  platform::LayoutPin::activate({cardCenterX, cardBottom, cardWidthMaxConstraint_, stackTopConstraint_,
                                 stackBottomConstraint_, stackLeadingConstraint_, stackTrailingConstraint_});

  scrollDecayTimer_.stop();
  scrollDecayTimer_ =
      platform::RepeatingTimer(application_.queue(), std::chrono::milliseconds(250), [weakSelf] {
        if (const auto self = weakSelf.lock()) self->scrollDecayTick();
      });
}

std::optional<Rect> SubtitleOverlayPanelController::targetFrame() const {
  if (hostBounds_ && isHostSized(*hostBounds_)) return hostBounds_;
  if (preferredScreenFrame_) {
    // The stored frame must equal an attached screen's frame exactly, so a screen that was
    // unplugged, moved or resized falls back to the main screen.
    for (const platform::Display& screen : application_.screens()) {
      if (screen.frame == *preferredScreenFrame_) return preferredScreenFrame_;
    }
  }
  const auto screen = application_.mainScreen();
  if (!screen) return std::nullopt;
  return screen->frame;
}

double subtitleCardWidth(std::optional<double> targetWidth, bool hasHostBounds) {
  const double w = targetWidth.value_or(kNoScreenWidth);
  const double f = hasHostBounds ? 0.88 : 0.78;
  // The floor is applied last and so wins over the edge margin: a host 200 points wide gives
  // max(176, 240) = 240.
  return std::max(std::min(w * f, w - 24), 240.0);
}

Rect subtitlePanelFrame(const OverlayConfigState& config, const Rect& t, bool hasHostBounds,
                        platform::Size cardFitting) {
  double x = 0, y = 0, w = 0, h = 0;
  double leftInset = 0, rightInset = 0, topInset = 0;
  if (config.displayMode == 1) {
    // Centred on the subtitle region, covering it.
    w = std::min(std::max(cardFitting.width + 28, 180.0), t.width - 20);
    h = std::min(std::max(cardFitting.height + 22, 48.0), 0.55 * t.height);
    // Region fractions run downward from the top, while the panel's y runs upward, hence the 1 -
    // below. On a 1920 x 1080 target at the origin, a region with x 0.25, width 0.5, y 0.8 and
    // height 0.1 has its centre at (960, 162).
    x = t.x + t.width * (config.roiX + config.roiW / 2) - w / 2;
    y = t.y + t.height * (1 - (config.roiY + config.roiH / 2)) - h / 2;
    leftInset = rightInset = 6;
    topInset = 4;
  } else {
    const double f = hasHostBounds ? 0.88 : 0.8;
    w = std::min(std::max(std::min(t.width * f, 1120.0), cardFitting.width + 24), t.width - 20);
    // The height stays at the first term until the card outgrows it, so short lines do not resize
    // the panel. On a 1080-point target that is 320; a card 400 high gives 444, and the limit is
    // 648.
    h = std::max(std::min(0.55 * t.height, 320.0), std::min(cardFitting.height + 44, 0.6 * t.height));
    if (config.autoAlignBottom) {
      // The margin is held between 0 and 45 % of the height: at 1080 points, 600 becomes 486. A
      // margin of 0 still ends 4 points above the edge through the clamp at the end.
      const double margin =
          std::max(std::min(static_cast<double>(config.bottomMarginPx), std::trunc(0.45 * t.height)), 0.0);
      x = t.x + (t.width - w) / 2;
      y = t.y + margin;
    } else {
      // The anchor marks the middle of the panel's bottom edge, with its y counted from the top:
      // 0.9 on 1080 points puts that edge 108 above the target's bottom.
      x = t.x + config.anchorX * t.width - w / 2;
      y = t.y + (1 - config.anchorY) * t.height;
    }
    leftInset = rightInset = topInset = 10;
  }
  // Where the bounds cross, the left and bottom edges win.
  x = std::max(std::min(x, platform::maxX(t) - w - rightInset), t.x + leftInset);
  y = std::max(std::min(y, platform::maxY(t) - h - topInset), t.y + 4);
  return {x, y, w, h};
}

void SubtitleOverlayPanelController::updateCardWidthConstraints() {
  const auto target = targetFrame();
  // Without any target the width is still computed, from the default screen width.
  const double d =
      subtitleCardWidth(target ? std::optional(target->width) : std::nullopt, hostBounds_.has_value());
  if (cardWidthMaxConstraint_) cardWidthMaxConstraint_->setConstant(d);
  if (cardWidthBandConstraint_) cardWidthBandConstraint_->setConstant(d);
}

void SubtitleOverlayPanelController::updateHostBounds(std::optional<Rect> rect) {
  hostBounds_ = hostBoundsFrom(rect);
  // relayout repeats this step, but returns before it when there is no target; calling it here
  // updates the width in that case too.
  updateCardWidthConstraints();
  relayout();
}

void SubtitleOverlayPanelController::relayout() {
  const auto target = targetFrame();
  if (!target) return;
  updateCardWidthConstraints();
  // The order matters: the new width limit must be laid out before the card is measured, and the
  // panel's new frame must be laid out again before the gradient copies the card's bounds.
  contentView_->layoutSubtreeIfNeeded();
  const platform::Size fitting = cardView_->fittingSize();
  panel_->setFrame(subtitlePanelFrame(config_, *target, hostBounds_.has_value(), fitting), /*display=*/true);
  contentView_->layoutSubtreeIfNeeded();
  // Without this the layer's implicit animation would let the gradient trail behind the card. It
  // holds until the function returns.
  const platform::ScopedTransaction noAnimation(/*disableActions=*/true);
  gradientLayer_->setFrame(cardView_->bounds());
}

void SubtitleOverlayPanelController::applyConfig(const OverlayConfigState& newConfig) {
  config_ = newConfig;
  if (!isSamplePreview_ && config_.scrollLines <= 1 && scrollEntries_.size() > 1) {
    // Leaving scroll mode keeps only the newest entry, which is the current line. The size check
    // above makes end() - 1 valid.
    scrollEntries_.erase(scrollEntries_.begin(), scrollEntries_.end() - 1);
  }
  // Lines are redrawn only on a visible card that has one, so a new configuration never brings up
  // a hidden card.
  if (panel_->isVisible() && !lastViRaw_.empty()) {
    if (isSamplePreview_) {
      showSamplePreviewLines();
    } else if (config_.displayMode != 1 && config_.scrollLines > 1 && !scrollEntries_.empty()) {
      // Not animated, because the lines are old ones redrawn rather than new arrivals.
      renderScrollLines(/*animate=*/false);
      applyStyle();
      relayout();
      return;
    } else {
      // Scroll mode may have left earlier lines showing; they must go before the single line is
      // put back.
      hideHistoryRows();
      applyCurrentLine(lastSpeakerRaw_, lastViRaw_, lastEnRaw_);
    }
  }
  // Style comes before placement, since relayout measures the card and the look of the rows can
  // change its size.
  applyStyle();
  relayout();
}

}  // namespace overlays
