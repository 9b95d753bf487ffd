// Views: a tree of rectangles in a window, each backed by a layer (the view's layer holds its
// subviews' layers in the same order), receiving mouse and key events as responders and drawing
// through draw(). A view's frame is in its superview's coordinates, which grow upward unless the
// superview is flipped. Views belong to the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/windows/layer.h"
#include "CorvelMacNative/platform/api/windows/responder.h"

namespace platform {

class GraphicsContext;
class LayoutPin;
class Window;

// How a view follows its superview's size changes.
namespace autoresizing {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t minXMargin = 1;
inline constexpr std::uint32_t widthSizable = 2;
inline constexpr std::uint32_t maxXMargin = 4;
inline constexpr std::uint32_t minYMargin = 8;
inline constexpr std::uint32_t heightSizable = 16;
inline constexpr std::uint32_t maxYMargin = 32;
}  // namespace autoresizing

class View : public Responder, public std::enable_shared_from_this<View> {
 public:
  explicit View(const Rect& frame = {});
  ~View() override;
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  Rect frame() const { return frame_; }
  void setFrame(const Rect& frame);
  void setFrameOrigin(Point origin) { setFrame(makeRect(origin, size(frame_))); }
  void setFrameSize(Size size) { setFrame(makeRect(origin(frame_), size)); }
  Rect bounds() const { return {0, 0, frame_.width, frame_.height}; }

  bool isHidden() const { return layer_->hidden; }
  // Showing or hiding a view changes its superview's layout.
  void setHidden(bool hidden);
  bool isHiddenOrHasHiddenAncestor() const;
  double alphaValue() const { return layer_->opacity; }
  void setAlphaValue(double alpha) { layer_->opacity = alpha; }
  // A flipped view's own coordinates (and its subviews' frames) grow downward.
  bool isFlipped() const { return layer_->geometryFlipped; }
  void setFlipped(bool flipped) { layer_->geometryFlipped = flipped; }
  std::uint32_t autoresizingMask = autoresizing::none;
  bool autoresizesSubviews = true;
  // Recorded only: every view here has a layer.
  bool wantsLayer = false;

  Layer& layer() const { return *layer_; }
  const std::shared_ptr<Layer>& layerPointer() const { return layer_; }

  // Tree.
  View* superview() const { return superview_; }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  void addSubview(std::shared_ptr<View> view);
  void removeFromSuperview();
  Window* window() const { return window_; }

  // Drawing: draw() paints the view's content into its bounds, in the view's own coordinates.
  virtual void draw(GraphicsContext& context, const Rect& dirtyRect);
  void setNeedsDisplay() { layer_->setNeedsDisplay(); }
  bool needsDisplay() const { return layer_->needsDisplay(); }

  // Size the content wants; -1 in a dimension that has no preference.
  virtual Size intrinsicContentSize() const { return {-1, -1}; }
  // Smallest size that shows the content: the intrinsic size where there is one, else what the
  // subviews pinned to this view's edges need (pinned_layout.h), else the current frame's size
  // in that dimension; the view's own width pins apply last. Stacks add up their arranged
  // views'.
  Size fittingSize() const { return fittingSizeWithin(kUnboundedWidth); }
  // The same when offered at most `width` points: a view whose height follows its width
  // (wrapped text, stacks of it) measures again at that width; others answer their fitting size
  // and may be wider than offered.
  virtual Size fittingSizeWithin(double width) const;
  static constexpr double kUnboundedWidth = 1e300;
  // The view's own layout and its ancestors' need doing again.
  void invalidateIntrinsicContentSize();
  // Places subviews; called by layoutSubtreeIfNeeded from the top down. The default places the
  // subviews that have pins.
  virtual void layout();
  // Pins that place this view in its superview, in the order made (pinned_layout.h).
  const std::vector<std::shared_ptr<LayoutPin>>& pins() const { return pins_; }
  void setNeedsLayout() { needsLayout_ = true; }
  bool needsLayout() const { return needsLayout_; }
  void layoutSubtreeIfNeeded();

  // The deepest visible view containing the point (in the superview's coordinates), or null.
  View* hitTest(Point pointInSuperview);
  // Between the window's coordinates (origin at the bottom left of the content area) and the
  // view's own.
  Point convertFromWindow(Point point) const;
  Point convertToWindow(Point point) const;
  Rect convertRectToWindow(const Rect& rect) const;

  Responder* nextResponder() const override;

  // Called after the view joined or left a window.
  virtual void viewDidMoveToWindow() {}
  // Called after the window's backing scale changed.
  virtual void viewDidChangeBackingProperties() {}
  // Calls viewDidChangeBackingProperties on the view and its subviews.
  void backingPropertiesDidChange();

 protected:
  // A view backed by a layer of its own making (a subclass's backing layer).
  View(const Rect& frame, std::shared_ptr<Layer> backingLayer);

 private:
  friend class Window;
  friend class LayoutPin;
  void setWindow(Window* window);
  void resizeSubviews(Size oldSize);
  // The point of the superview's coordinates (as the superview's flipping has them) converted
  // to a y-up offset within the superview.
  Point pointInSuperviewToLocal(Point point) const;

  Rect frame_;
  std::shared_ptr<Layer> layer_;
  View* superview_ = nullptr;
  Window* window_ = nullptr;
  std::vector<std::shared_ptr<View>> subviews_;
  std::vector<std::shared_ptr<LayoutPin>> pins_;
  bool needsLayout_ = true;
};

}  // namespace platform
