/*
 * Shows the recognition region as a passive overlay, steadily or for a limited time. The
 * controller picks a frame, hands region and label to its view and orders the panel front; the
 * view turns the fractions into its own coordinates when it draws. A single timer slot serves the
 * flashes, and each change of the guide clears it first.
 */
#include "CorvelMacNative/overlays/roi_guide.h"

#include <chrono>
#include <limits>

#include "CorvelMacNative/overlays/region_drawing.h"
#include "CorvelMacNative/platform/api/drawing/graphics_context.h"

namespace overlays {

using platform::Rect;

void RoiGuideOverlayView::draw(platform::GraphicsContext& context, const Rect&) {
  context.save();
  context.setCompositingOperation(platform::CompositingOperation::sourceOver);
  context.setFillColor({0, 0, 0, 0});
  context.fillRect(bounds());
  context.restore();
  // Written as negated comparisons so that NaN sizes are turned away along with tiny ones.
  if (!(roi.w > 0.01) || !(roi.h > 0.01)) return;
  const double h = bounds().height;
  drawRegionWithTag(context, regionInView(roi, {bounds().width, h}), labelText, h, 0.1, 0.9);
}

platform::Duration flashDuration(std::int64_t durationMs) {
  constexpr std::int64_t kMostMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::Duration::max()).count();
  // Compared in milliseconds before converting, since the conversion itself could overflow.
  // Otherwise 150 or a negative value gives 400, and 2500 stays 2500.
  if (durationMs >= kMostMs) return platform::Duration::max();
  return std::chrono::milliseconds(std::max<std::int64_t>(durationMs, 400));
}

std::shared_ptr<RoiGuideOverlayController> RoiGuideOverlayController::make(
    platform::Application& application) {
  std::shared_ptr<RoiGuideOverlayController> controller(new RoiGuideOverlayController(application));
  controller->build();
  return controller;
}

RoiGuideOverlayController::~RoiGuideOverlayController() { cancelFlash(); }

void RoiGuideOverlayController::build() {
  panel_ = std::make_shared<platform::Panel>(application_, mainScreenFrame(application_),
                                             platform::style::nonactivatingPanel, platform::Backing::buffered,
                                             /*defer=*/false);
  applyOverlayPanelSettings(*panel_, kCollectionAllSpacesStationaryNoCycleAuxiliary);
  panel_->ignoresMouseEvents = true;
  view_ = std::make_shared<RoiGuideOverlayView>();
  panel_->setContentView(view_);
}

void RoiGuideOverlayController::cancelFlash() {
  flashTimer_.cancel();
  flashTimer_ = platform::WorkItem();
}

Rect RoiGuideOverlayController::targetFrame() const {
  // The size is checked again at use, so bounds that are too small fall through to the next
  // choice.
  if (hostBounds_ && isHostSized(*hostBounds_)) return *hostBounds_;
  if (preferredScreenFrame_ && isAttachedScreenFrame(application_, *preferredScreenFrame_))
    return *preferredScreenFrame_;
  return screenFrameUnderMouse(application_);
}

void RoiGuideOverlayController::setGuide(bool visible, std::optional<FractionRegion> region,
                                         std::optional<std::string> label) {
  // Comes first for hiding as well as showing; a timer left from an earlier flash would otherwise
  // take down a guide shown later.
  cancelFlash();
  if (!visible) {
    panel_->orderOut();
    return;
  }
  const Rect frame = targetFrame();
  if (region) view_->roi = *region;
  if (label && !label->empty()) view_->labelText = *label;
  panel_->setFrame(frame, /*display=*/true);
  view_->setNeedsDisplay();
  panel_->orderFrontRegardless();
}

void RoiGuideOverlayController::flash(std::int64_t durationMs, const std::string& label,
                                      const FractionRegion& region) {
  // setGuide cancels the previous timer, so the new one must be stored after it, not before.
  setGuide(true, region, label);
  const std::weak_ptr<RoiGuideOverlayController> weakSelf = weak_from_this();
  flashTimer_ = application_.queue().asyncAfter(flashDuration(durationMs), [weakSelf] {
    if (const auto self = weakSelf.lock()) self->panel_->orderOut();
  });
}

void RoiGuideOverlayController::updateHostBounds(std::optional<Rect> rect) {
  hostBounds_ = hostBoundsFrom(rect);
  // A hidden guide needs no move, because setGuide works out the target frame afresh.
  if (!panel_->isVisible()) return;
  panel_->setFrame(targetFrame(), /*display=*/true);
  view_->setNeedsDisplay();
}

}  // namespace overlays
