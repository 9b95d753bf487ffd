/*
 * Scrolls by moving the document view's frame inside a parent that masks to its bounds. ScrollView
 * sizes the clip view within its border, and the clip view owns the origin and places the document
 * at its negative. Wheel turns and layout passes both go through scrollToPoint, which limits the
 * origin to the current sizes.
 */
#include "CorvelMacNative/platform/api/windows/scroll_view.h"

#include <algorithm>
#include <cmath>

#include "CorvelMacNative/platform/api/drawing/graphics_context.h"

namespace platform {

ClipView::ClipView() { layer().masksToBounds = true; }

void ClipView::setDocumentView(std::shared_ptr<View> view) {
  if (documentView_) documentView_->removeFromSuperview();
  documentView_ = std::move(view);
  origin_ = {};
  if (!documentView_) return;
  setFlipped(documentView_->isFlipped());
  addSubview(documentView_);
  setNeedsLayout();
}

Point ClipView::maximumOrigin() const {
  if (!documentView_) return {};
  const Rect document = documentView_->frame();
  // A 500-high document in a 200-high clip view allows 300. The floor of 0 also keeps the bounds
  // passed to std::clamp in order.
  return {std::max(document.width - frame().width, 0.0), std::max(document.height - frame().height, 0.0)};
}

void ClipView::scrollToPoint(Point origin) {
  const Point most = maximumOrigin();
  // A NaN would pass through the clamp and into the document's frame, so a coordinate that is not
  // finite becomes 0.
  origin_ = {std::isfinite(origin.x) ? std::clamp(origin.x, 0.0, most.x) : 0,
             std::isfinite(origin.y) ? std::clamp(origin.y, 0.0, most.y) : 0};
  placeDocument();
}

void ClipView::placeDocument() {
  // The clip view shares the document's orientation, so the origin counts from the same corner.
  if (documentView_) documentView_->setFrameOrigin({-origin_.x, -origin_.y});
}

void ClipView::layout() {
  if (documentView_) setFlipped(documentView_->isFlipped());
  View::layout();
  // Must follow View::layout(), which can resize or move a pinned document; this limits the origin
  // again and puts the document back at it.
  scrollToPoint(origin_);
}

ScrollView::ScrollView(const Rect& frame) : View(frame), clipView_(std::make_shared<ClipView>()) {
  addSubview(clipView_);
}

void ScrollView::layout() {
  const double border = borderType == BorderType::none ? 0 : 1;
  clipView_->setFrame(insetBy(bounds(), border, border));
  View::layout();
}

void ScrollView::draw(GraphicsContext& context, const Rect&) {
  if (!drawsBackground) return;
  context.setFillColor(backgroundColor);
  context.fillRect(bounds());
}

bool ScrollView::scrollWheel(const Event& event) {
  const Point origin = clipView_->boundsOrigin();
  clipView_->scrollToPoint({origin.x - event.deltaX, origin.y - event.deltaY});
  reflectScrolledClipView(*clipView_);
  return true;
}

}  // namespace platform
