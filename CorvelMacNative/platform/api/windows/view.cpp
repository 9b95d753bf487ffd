/*
 * Keeps the view tree, its layers and its window pointers in step, and carries geometry, layout
 * and hit testing through that tree. Tree changes go through addSubview and removeFromSuperview,
 * which update the layer tree and pass the window down to descendants. Size changes mark a view
 * for layout, and layoutSubtreeIfNeeded later settles parents before children. Coordinate
 * conversion climbs the superview links and allows for flipping at each level.
 */
#include "CorvelMacNative/platform/api/windows/view.h"

#include <algorithm>

#include "CorvelMacNative/platform/api/windows/pinned_layout.h"
#include "CorvelMacNative/platform/api/windows/window.h"

namespace platform {

View::View(const Rect& frame) : View(frame, std::make_shared<Layer>()) {}

View::View(const Rect& frame, std::shared_ptr<Layer> backingLayer)
    : frame_(frame), layer_(std::move(backingLayer)) {
  layer_->setAnchorPoint({0, 0});
  layer_->setFrame(frame);
  // The drawer captures a bare `this`, so it must be cleared before the view goes away.
  layer_->contentDrawer = [this](GraphicsContext& context) {
    draw(context, bounds());
    layer_->clearNeedsDisplay();
  };
}

View::~View() {
  // The layer is shared and may outlive the view; children may too, so their back pointers are
  // cleared as well.
  layer_->contentDrawer = nullptr;
  for (auto& child : subviews_) child->superview_ = nullptr;
}

void View::setFrame(const Rect& frame) {
  const Size oldSize = size(frame_);
  frame_ = frame;
  layer_->setFrame(frame);
  // A pure move needs no new layout or drawing, as subview frames are relative to this view.
  if (oldSize != size(frame)) {
    setNeedsLayout();
    setNeedsDisplay();
    if (autoresizesSubviews) resizeSubviews(oldSize);
  }
}

void View::resizeSubviews(Size oldSize) {
  const double dw = frame_.width - oldSize.width;
  const double dh = frame_.height - oldSize.height;
  for (auto& child : subviews_) {
    const std::uint32_t mask = child->autoresizingMask;
    if (mask == autoresizing::none) continue;
    Rect f = child->frame_;
    // Splits the change evenly among the flexible parts: 30 extra points with a flexible left
    // margin and width give 15 to each. With no flexible part on an axis, nothing changes there.
    const auto share = [](double delta, bool a, bool b, bool c) {
      const int parts = int(a) + int(b) + int(c);
      return parts == 0 ? 0.0 : delta / parts;
    };
    const double sx = share(dw, mask & autoresizing::minXMargin, mask & autoresizing::widthSizable,
                            mask & autoresizing::maxXMargin);
    if (mask & autoresizing::minXMargin) f.x += sx;
    if (mask & autoresizing::widthSizable) f.width += sx;
    const double sy = share(dh, mask & autoresizing::minYMargin, mask & autoresizing::heightSizable,
                            mask & autoresizing::maxYMargin);
    // In a flipped superview the low-y margin is the top one.
    const bool lowMargin =
        isFlipped() ? (mask & autoresizing::maxYMargin) : (mask & autoresizing::minYMargin);
    if (lowMargin) f.y += sy;
    if (mask & autoresizing::heightSizable) f.height += sy;
    // Going through setFrame carries the resize on to the child's own subviews.
    child->setFrame(f);
  }
}

bool View::isHiddenOrHasHiddenAncestor() const {
  for (const View* v = this; v != nullptr; v = v->superview_) {
    if (v->isHidden()) return true;
  }
  return false;
}

void View::addSubview(std::shared_ptr<View> view) {
  if (!view || view.get() == this) return;
  const std::shared_ptr<View> keep = view;
  // Detaching first keeps a view under one parent. It also clears the window, so a view moved
  // within one window sees viewDidMoveToWindow() for leaving and again for joining.
  keep->removeFromSuperview();
  subviews_.push_back(keep);
  keep->superview_ = this;
  layer_->addSublayer(keep->layer_);
  keep->setWindow(window_);
}

void View::removeFromSuperview() {
  View* parent = superview_;
  if (parent == nullptr) return;
  // The parent's list may hold the last reference, so this keeps the view alive until the function
  // ends.
  const std::shared_ptr<View> keep = shared_from_this();
  superview_ = nullptr;
  layer_->removeFromSuperlayer();
  auto& siblings = parent->subviews_;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), keep), siblings.end());
  setWindow(nullptr);
}

void View::setWindow(Window* window) {
  if (window_ == window) return;
  // The window is told while window_ still points to it. The recursion below does the same for
  // each descendant.
  if (window_ != nullptr && window == nullptr) window_->viewLeaving(this);
  window_ = window;
  for (auto& child : subviews_) child->setWindow(window);
  viewDidMoveToWindow();
}

void View::draw(GraphicsContext&, const Rect&) {}

void View::setHidden(bool hidden) {
  if (layer_->hidden == hidden) return;
  layer_->hidden = hidden;
  if (superview_ != nullptr) superview_->invalidateIntrinsicContentSize();
}

void View::backingPropertiesDidChange() {
  viewDidChangeBackingProperties();
  // Iterates over a copy, since an overridden callback may add or remove subviews.
  for (auto& child : std::vector<std::shared_ptr<View>>(subviews_)) child->backingPropertiesDidChange();
}

void View::invalidateIntrinsicContentSize() {
  for (View* v = this; v != nullptr; v = v->superview_) v->setNeedsLayout();
}

Size View::fittingSizeWithin(double width) const { return pinnedFittingSize(*this, width); }

void View::layout() { layoutPinnedSubviews(*this); }

void View::layoutSubtreeIfNeeded() {
  if (needsLayout_) {
    // Cleared before layout() so that a request made during it survives for the next pass.
    needsLayout_ = false;
    layout();
  }
  // Runs after this view's layout so that children it resized are laid out in the same pass. It
  // descends even when this view was up to date, as a child can be marked on its own.
  for (auto& child : std::vector<std::shared_ptr<View>>(subviews_)) child->layoutSubtreeIfNeeded();
}

Point View::pointInSuperviewToLocal(Point point) const {
  Point local{point.x - frame_.x, point.y - frame_.y};
  // In a flipped superview, a view at y = 10 and 40 high turns a point at y = 15 into 5 from its
  // top, or 35 up from its bottom. If the view is flipped too, the last step turns that back into
  // 5.
  if (superview_ != nullptr && superview_->isFlipped()) {
    // Superview coordinates grow downward: the view's top edge is at frame.y.
    local.y = frame_.height - local.y;
  }
  // `local` is now a y-up offset from the view's bottom-left; express it in the view's own
  // coordinates.
  if (isFlipped()) local.y = frame_.height - local.y;
  return local;
}

View* View::hitTest(Point pointInSuperview) {
  if (isHidden()) return nullptr;
  const Point local = pointInSuperviewToLocal(pointInSuperview);
  // The far edges are excluded, so views that share an edge do not both claim it. Subviews
  // reaching outside these bounds are not hit there.
  if (local.x < 0 || local.y < 0 || local.x >= frame_.width || local.y >= frame_.height) return nullptr;
  // Goes from last to first, because later subviews lie on top.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    if (View* hit = (*it)->hitTest(local)) return hit;
  }
  return this;
}

Point View::convertFromWindow(Point point) const {
  // The root view's frame is taken to be in window coordinates, which ends the recursion.
  if (superview_ == nullptr) return pointInSuperviewToLocal(point);
  return pointInSuperviewToLocal(superview_->convertFromWindow(point));
}

Point View::convertToWindow(Point point) const {
  // Own coordinates to a y-up offset, then to the superview's coordinates.
  Point up = point;
  if (isFlipped()) up.y = frame_.height - up.y;
  Point inSuper{frame_.x + up.x, 0};
  if (superview_ != nullptr && superview_->isFlipped()) {
    inSuper.y = frame_.y + (frame_.height - up.y);
  } else {
    inSuper.y = frame_.y + up.y;
  }
  return superview_ == nullptr ? inSuper : superview_->convertToWindow(inSuper);
}

Rect View::convertRectToWindow(const Rect& rect) const {
  const Point a = convertToWindow({rect.x, rect.y});
  const Point b = convertToWindow({maxX(rect), maxY(rect)});
  // Flipping can swap which corner is lower, so the origin is the minimum and the size the
  // absolute difference.
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y)};
}

Responder* View::nextResponder() const {
  if (superview_ != nullptr) return superview_;
  return window_;
}

}  // namespace platform
