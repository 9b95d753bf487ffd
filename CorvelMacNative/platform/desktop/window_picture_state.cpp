/*
 * Reduces everything that decides a window's picture to one 64-bit hash and two flags, so two
 * reads can be compared without rendering. readPictureState hashes the window's own properties,
 * then readLayer walks the layer tree depth first, parents before children. One Hasher and one
 * state pass through the whole walk, so the hash depends on the order of the calls as well as on
 * the values. Pending redraws and animations go into the flags, not into the hash.
 */
#include "CorvelMacNative/platform/desktop/window_picture_state.h"

#include <bit>
#include <optional>
#include <string>

#include "CorvelMacNative/platform/api/gpu/gpu_layer.h"
#include "CorvelMacNative/platform/api/windows/layer.h"
#include "CorvelMacNative/platform/api/windows/view.h"
#include "CorvelMacNative/platform/api/windows/window.h"

namespace platform::desktop {

namespace {

// FNV-1a over the values' bytes.
class Hasher {
 public:
  void add(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      hash_ = (hash_ ^ ((value >> (i * 8)) & 0xFF)) * 0x100000001B3ULL;
    }
  }
  // Compares bit patterns, not numbers: 0.0 and -0.0 hash differently.
  void add(double value) { add(std::bit_cast<std::uint64_t>(value)); }
  void add(bool value) { add(std::uint64_t{value ? 1u : 0u}); }
  // Hashes the address, so this tells objects apart but does not see a change inside one. Typed
  // pointers land here and not in the bool overload, because C++ prefers the conversion to void*.
  void add(const void* pointer) {
    add(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer)));
  }
  // The length goes first to mark where the text ends; the unsigned cast keeps bytes above 127
  // from being sign-extended.
  void add(const std::string& text) {
    add(std::uint64_t{text.size()});
    for (char c : text) add(std::uint64_t{static_cast<unsigned char>(c)});
  }
  void add(Point p) {
    add(p.x);
    add(p.y);
  }
  void add(Size s) {
    add(s.width);
    add(s.height);
  }
  void add(const Rect& r) {
    add(Point{r.x, r.y});
    add(Size{r.width, r.height});
  }
  void add(const Color& c) {
    add(c.red);
    add(c.green);
    add(c.blue);
    add(c.alpha);
  }
  // An unset colour adds one value and a set one five, so unset differs from transparent black.
  void add(const std::optional<Color>& c) {
    add(c.has_value());
    if (c) add(*c);
  }
  void add(const Transform3D& t) {
    for (const auto& row : t.m) {
      for (double v : row) add(v);
    }
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xCBF29CE484222325ULL;
};

void readLayer(const Layer& layer, MonotonicTime now, bool liveGpuLayers, Hasher& hash,
               WindowPictureState& state) {
  hash.add(layer.hidden);
  // Nothing below a hidden layer counts: changes, redraw requests and animations in its subtree
  // leave the result alone until it is shown.
  if (layer.hidden) return;
  hash.add(layer.bounds());
  hash.add(layer.position());
  hash.add(layer.anchorPoint());
  hash.add(layer.transform());
  hash.add(layer.geometryFlipped);
  hash.add(layer.masksToBounds);
  hash.add(layer.zPosition);
  hash.add(layer.opacity);
  hash.add(layer.backgroundColor);
  hash.add(layer.borderColor);
  hash.add(layer.borderWidth);
  hash.add(layer.cornerRadius);
  // Only the contents pointer is left out for a live GPU layer; moving or fading it still changes
  // the hash.
  if (!liveGpuLayers || dynamic_cast<const GpuLayer*>(&layer) == nullptr)
    hash.add(layer.displayedContents().get());
  hash.add(layer.contentsScale);
  hash.add(std::uint64_t{static_cast<unsigned>(layer.contentsGravity)});
  hash.add(std::uint64_t{static_cast<unsigned>(layer.minificationFilter)});
  hash.add(std::uint64_t{static_cast<unsigned>(layer.magnificationFilter)});
  hash.add(layer.allowsEdgeAntialiasing);
  hash.add(layer.shadowColor);
  hash.add(layer.shadowOpacity);
  hash.add(layer.shadowRadius);
  hash.add(layer.shadowOffset);
  if (const auto* gradient = dynamic_cast<const GradientLayer*>(&layer)) {
    for (const Color& c : gradient->colors) hash.add(c);
    for (double at : gradient->locations) hash.add(at);
    hash.add(gradient->startPoint);
    hash.add(gradient->endPoint);
  }
  if (layer.contentDrawer && layer.needsDisplay()) state.needsDisplay = true;
  for (const std::string& key : layer.animationKeys()) {
    const std::optional<BasicAnimation> animation = layer.animation(key);
    // The end is exclusive, and an animation yet to begin counts too: with begin 10 and active
    // duration 2, 9 and 11.9 set the flag, 12 does not.
    if (animation && animation->beginTime && now < *animation->beginTime + animation->activeDuration())
      state.animating = true;
  }
  // The count records the nesting: a child holding a grandchild hashes differently from two
  // siblings.
  hash.add(std::uint64_t{layer.sublayers().size()});
  for (const auto& sublayer : layer.sublayers()) {
    hash.add(sublayer.get());
    readLayer(*sublayer, now, liveGpuLayers, hash, state);
  }
}

}  // namespace

WindowPictureState readPictureState(const Window& window, MonotonicTime now, bool liveGpuLayers) {
  WindowPictureState state;
  Hasher hash;
  hash.add(window.frame());
  hash.add(window.styleMask());
  hash.add(window.isFullScreen());
  hash.add(window.titleBarHeight());
  hash.add(window.title);
  hash.add(window.opaque);
  hash.add(window.backgroundColor);
  const std::shared_ptr<View>& content = window.contentView();
  // A window without a content view hashes a null pointer here and leaves both flags false.
  hash.add(content.get());
  if (content) readLayer(content->layer(), now, liveGpuLayers, hash, state);
  state.fingerprint = hash.value();
  return state;
}

}  // namespace platform::desktop
