/*
 * Keeps a tree of layers and works out what an animated layer shows at the current time. Parents
 * own their sublayers, while children hold a plain pointer back, which has to be cleared whenever
 * the two part. Animations leave the model values alone: the presentation methods read the clock,
 * interpolate the newest animation that applies and otherwise fall back to the model.
 */
#include "CorvelMacNative/platform/api/windows/layer.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

bool isFinished(const BasicAnimation& a, MonotonicTime now) {
  return a.beginTime && now >= *a.beginTime + a.activeDuration();
}

// Needs a begin time, which addAnimation fills in. A missing end takes the model value: with only
// toValue 1 and a model of 0, it runs from 0 to 1.
double interpolate(const BasicAnimation& a, double model, MonotonicTime now) {
  const double from = a.fromValue.value_or(model);
  const double to = a.toValue.value_or(model);
  const double duration = static_cast<double>(a.duration.count());
  // A zero duration jumps to the end value and also keeps zero out of the divisions below.
  if (duration <= 0) return to;
  double elapsed = static_cast<double>((now - *a.beginTime).count());
  const double total = static_cast<double>(a.activeDuration().count());
  // An autoreversing animation ends where it started.
  if (elapsed >= total) return a.autoreverses ? from : to;
  const double cycle = a.autoreverses ? 2 * duration : duration;
  // Repeats wrap by the remainder, and the way back is folded. With duration 200 and autoreverse,
  // 300 elapsed in a cycle of 400 gives t = 1.5, folded to 0.5.
  elapsed = std::fmod(std::max(elapsed, 0.0), cycle);
  double t = elapsed / duration;
  if (t > 1) t = 2 - t;
  return from + (to - from) * a.timing.progress(t);
}

}  // namespace

Layer::~Layer() {
  // Sublayers may have other owners and outlive this layer, so their back pointers must not
  // dangle.
  for (auto& child : sublayers_) child->superlayer_ = nullptr;
}

// The frame is derived, not stored: position 100, anchor 0.5 and width 40 give x = 80. The
// transform plays no part.
Rect Layer::frame() const {
  return {position_.x - anchorPoint_.x * bounds_.width, position_.y - anchorPoint_.y * bounds_.height,
          bounds_.width, bounds_.height};
}

// Inverse of frame(): the anchor point and the bounds origin stay as they are.
void Layer::setFrame(const Rect& frame) {
  bounds_.width = frame.width;
  bounds_.height = frame.height;
  position_ = {frame.x + anchorPoint_.x * frame.width, frame.y + anchorPoint_.y * frame.height};
}

void Layer::addSublayer(std::shared_ptr<Layer> layer) { insertSublayer(std::move(layer), sublayers_.size()); }

void Layer::insertSublayer(std::shared_ptr<Layer> layer, std::size_t index) {
  if (!layer || layer.get() == this) return;
  const std::shared_ptr<Layer> keep = layer;  // survives removal from its old place
  layer->removeFromSuperlayer();
  // Clamped after the removal, since a move within the same parent shortens the list. Moving A to
  // index 3 in A, B, C leaves B, C, clamps to 2 and gives B, C, A.
  index = std::min(index, sublayers_.size());
  sublayers_.insert(sublayers_.begin() + static_cast<std::ptrdiff_t>(index), keep);
  keep->superlayer_ = this;
}

void Layer::removeFromSuperlayer() {
  Layer* parent = superlayer_;
  if (parent == nullptr) return;
  // Done before the erase, which may drop the last reference and destroy this layer; from then on
  // only its address is compared.
  superlayer_ = nullptr;
  auto& siblings = parent->sublayers_;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [this](const std::shared_ptr<Layer>& l) { return l.get() == this; }),
                 siblings.end());
}

void Layer::removeAllSublayers() {
  auto old = std::move(sublayers_);
  sublayers_.clear();
  for (auto& child : old) child->superlayer_ = nullptr;
}

void Layer::addAnimation(BasicAnimation animation, const std::string& key) {
  MainQueue& queue = animationQueue();
  if (!animation.beginTime) animation.beginTime = queue.clock().now();
  Transaction::noteAnimationEnd(*animation.beginTime + animation.activeDuration());
  // Re-adding a key moves it to the back of the list, where animatedValue looks first.
  removeAnimation(key);
  animations_.push_back({key, std::move(animation)});
}

void Layer::removeAnimation(const std::string& key) {
  animations_.erase(
      std::remove_if(animations_.begin(), animations_.end(), [&](const Recorded& r) { return r.key == key; }),
      animations_.end());
}

void Layer::removeAllAnimations() { animations_.clear(); }

// Finished animations are dropped lazily, when a lookup by key or a key listing asks.
void Layer::pruneFinished() const {
  const MonotonicTime now = animationQueue().clock().now();
  animations_.erase(std::remove_if(animations_.begin(), animations_.end(),
                                   [&](const Recorded& r) {
                                     return r.animation.removedOnCompletion && isFinished(r.animation, now);
                                   }),
                    animations_.end());
}

std::optional<BasicAnimation> Layer::animation(const std::string& key) const {
  pruneFinished();
  for (const auto& r : animations_) {
    if (r.key == key) return r.animation;
  }
  return std::nullopt;
}

std::vector<std::string> Layer::animationKeys() const {
  pruneFinished();
  std::vector<std::string> keys;
  for (const auto& r : animations_) keys.push_back(r.key);
  return keys;
}

std::optional<double> Layer::modelValue(const std::string& keyPath) const {
  const auto& m = transform_.m;
  if (keyPath == "opacity") return opacity;
  if (keyPath == "cornerRadius") return cornerRadius;
  if (keyPath == "borderWidth") return borderWidth;
  if (keyPath == "position.x") return position_.x;
  if (keyPath == "position.y") return position_.y;
  if (keyPath == "transform.translation.x") return m[3][0];
  if (keyPath == "transform.translation.y") return m[3][1];
  // Scale is the length of a matrix row, so it holds under rotation: scale 2 turned by 90 degrees
  // has the row (0, 2), still 2. A mirrored axis reads as positive.
  if (keyPath == "transform.scale" || keyPath == "transform.scale.x") return std::hypot(m[0][0], m[0][1]);
  if (keyPath == "transform.scale.y") return std::hypot(m[1][0], m[1][1]);
  if (keyPath == "transform.rotation.z") return std::atan2(m[0][1], m[0][0]);
  return std::nullopt;
}

std::optional<double> Layer::animatedValue(const std::string& keyPath) const {
  const MonotonicTime now = animationQueue().clock().now();
  // Newest first. An animation that hasn't begun is passed over, letting an older one show
  // meanwhile.
  for (auto it = animations_.rbegin(); it != animations_.rend(); ++it) {
    const BasicAnimation& a = it->animation;
    if (a.keyPath != keyPath || !a.beginTime || now < *a.beginTime) continue;
    const double model = modelValue(keyPath).value_or(0);
    if (isFinished(a, now)) {
      // Holding the end value takes both settings; otherwise the search goes on to older
      // animations.
      if (!a.removedOnCompletion && a.fillsForwards) return interpolate(a, model, now);
      continue;
    }
    return interpolate(a, model, now);
  }
  return std::nullopt;
}

std::optional<double> Layer::presentationValue(const std::string& keyPath) const {
  if (auto value = animatedValue(keyPath)) return value;
  return modelValue(keyPath);
}

Transform3D Layer::presentationTransform() const {
  Transform3D t = transform_;
  const auto tx = animatedValue("transform.translation.x");
  const auto ty = animatedValue("transform.translation.y");
  auto sx = animatedValue("transform.scale.x");
  auto sy = animatedValue("transform.scale.y");
  // A single-axis animation wins over the uniform one: scale 2 with scale.x 3 gives 3 across and 2
  // down.
  if (const auto s = animatedValue("transform.scale")) {
    sx = sx.value_or(*s);
    sy = sy.value_or(*s);
  }
  const auto rz = animatedValue("transform.rotation.z");
  // Without an animated scale or rotation the matrix is left as it is, because rebuilding it would
  // lose any skew.
  if (sx || sy || rz) {
    // Rebuild the 2-D part from scale and rotation, keeping translation and perspective.
    const double scaleX = sx.value_or(*modelValue("transform.scale.x"));
    const double scaleY = sy.value_or(*modelValue("transform.scale.y"));
    const double angle = rz.value_or(*modelValue("transform.rotation.z"));
    t.m[0][0] = scaleX * std::cos(angle);
    t.m[0][1] = scaleX * std::sin(angle);
    t.m[1][0] = -scaleY * std::sin(angle);
    t.m[1][1] = scaleY * std::cos(angle);
  }
  // Written separately, so a moving layer keeps its model scale and rotation.
  if (tx) t.m[3][0] = *tx;
  if (ty) t.m[3][1] = *ty;
  return t;
}

Point Layer::presentationPosition() const {
  return {presentationValue("position.x").value_or(position_.x),
          presentationValue("position.y").value_or(position_.y)};
}

// The layer itself counts, then each superlayer up to the root.
bool Layer::isHiddenOrHasHiddenAncestor() const {
  for (const Layer* l = this; l != nullptr; l = l->superlayer_) {
    if (l->hidden) return true;
  }
  return false;
}

}  // namespace platform
