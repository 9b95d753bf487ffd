// A layer whose picture is drawn by a GPU device: it hands out drawables (render targets of its
// drawable size) and shows the image of each drawable that a command buffer presents. The
// presented image is what the layer shows from then on (its displayed contents).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/gpu/gpu.h"
#include "CorvelMacNative/platform/api/windows/layer.h"

namespace platform {

class GpuDrawable {
 public:
  virtual ~GpuDrawable() = default;
  virtual const std::shared_ptr<GpuTexture>& texture() const = 0;
};

// Who is told of each presented picture. The handler runs on the presenting thread with the
// picture that became the layer's displayed contents; it is called under the signal's lock, so
// once set() returns the previous handler is never called again (it must not call set()).
class GpuPresentationSignal {
 public:
  void set(std::function<void(const std::shared_ptr<const Bitmap>&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void notify(const std::shared_ptr<const Bitmap>& picture) {
    std::lock_guard lock(mutex_);
    if (handler_) handler_(picture);
  }

 private:
  std::mutex mutex_;
  std::function<void(const std::shared_ptr<const Bitmap>&)> handler_;
};

// Settings are plain values set on the main thread before drawing starts; the drawable size and
// nextDrawable may be used from the render thread.
class GpuLayer : public Layer {
 public:
  std::shared_ptr<GpuDevice> device;
  GpuPixelFormat pixelFormat = GpuPixelFormat::bgra8Unorm;
  bool framebufferOnly = true;
  bool opaque = false;
  bool displaySyncEnabled = true;
  int maximumDrawableCount = 3;
  bool sRgbColorSpace = false;

  virtual Size drawableSize() const = 0;
  virtual void setDrawableSize(Size size) = 0;
  // The next drawable of the drawable size, or nothing (no device, an empty size, or none free).
  virtual std::shared_ptr<GpuDrawable> nextDrawable() = 0;

  // Told after each presented drawable became the displayed contents, so a window system can show
  // it without waiting for the main thread. Drawables keep the signal they were made with.
  const std::shared_ptr<GpuPresentationSignal>& presented() const { return presented_; }

 private:
  const std::shared_ptr<GpuPresentationSignal> presented_ = std::make_shared<GpuPresentationSignal>();
};

}  // namespace platform
