// Layers as a tree: geometry (bounds, position, anchor point, transform), look (opacity, hidden,
// background, border, corner radius, contents image, gradient) and keyed animations. A layer's
// frame is in its superlayer's coordinates, which grow upward unless the superlayer is
// geometry-flipped. Layers belong to the main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/drawing/color.h"
#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/windows/animation.h"
#include "CorvelMacNative/platform/api/windows/transform3d.h"

namespace platform {

class GraphicsContext;

enum class ContentsGravity { resize, resizeAspect, resizeAspectFill, center, topLeft };
enum class ScalingFilter { linear, nearest, trilinear };

class Layer {
 public:
  Layer() = default;
  virtual ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  std::string name;

  // Geometry.
  Rect bounds() const { return bounds_; }
  void setBounds(const Rect& bounds) { bounds_ = bounds; }
  Point position() const { return position_; }
  void setPosition(Point position) { position_ = position; }
  Point anchorPoint() const { return anchorPoint_; }
  void setAnchorPoint(Point anchor) { anchorPoint_ = anchor; }
  // The rectangle the untransformed layer covers in its superlayer.
  Rect frame() const;
  void setFrame(const Rect& frame);
  const Transform3D& transform() const { return transform_; }
  void setTransform(const Transform3D& transform) { transform_ = transform; }
  bool geometryFlipped = false;
  bool masksToBounds = false;
  double zPosition = 0;

  // Look.
  double opacity = 1;
  bool hidden = false;
  std::optional<Color> backgroundColor;
  std::optional<Color> borderColor;
  double borderWidth = 0;
  double cornerRadius = 0;
  std::shared_ptr<const Bitmap> contents;
  // The image the layer shows now: its contents, or for a layer drawn by another thread the
  // image that thread delivered last. Safe from any thread for such layers.
  virtual std::shared_ptr<const Bitmap> displayedContents() const { return contents; }
  double contentsScale = 1;
  ContentsGravity contentsGravity = ContentsGravity::resize;
  ScalingFilter minificationFilter = ScalingFilter::linear;
  ScalingFilter magnificationFilter = ScalingFilter::linear;
  bool allowsEdgeAntialiasing = false;
  std::optional<Color> shadowColor;
  double shadowOpacity = 0;
  double shadowRadius = 3;
  Size shadowOffset{0, -3};

  // Content drawn into the layer's bounds (a view's drawing), in the layer's own coordinates.
  std::function<void(GraphicsContext&)> contentDrawer;
  void setNeedsDisplay() { needsDisplay_ = true; }
  bool needsDisplay() const { return needsDisplay_; }
  void clearNeedsDisplay() { needsDisplay_ = false; }

  // Tree.
  Layer* superlayer() const { return superlayer_; }
  const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
  void addSublayer(std::shared_ptr<Layer> layer);
  // Index past the end appends.
  void insertSublayer(std::shared_ptr<Layer> layer, std::size_t index);
  void removeFromSuperlayer();
  void removeAllSublayers();

  // Animations, keyed; a new animation under a key replaces the one there. Finished animations
  // that are removed on completion disappear from the record when it is next read.
  void addAnimation(BasicAnimation animation, const std::string& key);
  void removeAnimation(const std::string& key);
  void removeAllAnimations();
  std::optional<BasicAnimation> animation(const std::string& key) const;
  std::vector<std::string> animationKeys() const;

  // The layer's own value of a numeric key path (see BasicAnimation), nothing for an unknown one.
  std::optional<double> modelValue(const std::string& keyPath) const;
  // The value as it is seen now: the model value, or the latest running animation's value.
  std::optional<double> presentationValue(const std::string& keyPath) const;
  double presentationOpacity() const { return presentationValue("opacity").value_or(opacity); }
  // The transform as seen now, with animated translation, scale and rotation applied.
  Transform3D presentationTransform() const;
  Point presentationPosition() const;

  // For renderers and tests: whether the layer or an ancestor is hidden.
  bool isHiddenOrHasHiddenAncestor() const;

 private:
  struct Recorded {
    std::string key;
    BasicAnimation animation;
  };
  void pruneFinished() const;
  std::optional<double> animatedValue(const std::string& keyPath) const;

  Rect bounds_;
  Point position_;
  Point anchorPoint_{0.5, 0.5};
  Transform3D transform_;
  bool needsDisplay_ = true;
  Layer* superlayer_ = nullptr;
  std::vector<std::shared_ptr<Layer>> sublayers_;
  mutable std::vector<Recorded> animations_;  // in order of addition
};

// A layer filled with a linear gradient between colours placed at locations (0..1; even spacing
// when the list is empty) along the line from startPoint to endPoint, in unit coordinates of the
// bounds (0, 0 at the origin corner).
class GradientLayer : public Layer {
 public:
  std::vector<Color> colors;
  std::vector<double> locations;
  Point startPoint{0.5, 0};
  Point endPoint{0.5, 1};
};

}  // namespace platform
