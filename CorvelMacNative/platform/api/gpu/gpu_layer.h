// A layer whose picture is drawn by a GPU device: it hands out drawables (render targets of its
// drawable size) and shows the image of each drawable that a command buffer presents. The
// presented image is what the layer shows from then on (its displayed contents).
#pragma once

#include <cstdint>
#include <memory>

#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/gpu/gpu.h"
#include "CorvelMacNative/platform/api/windows/layer.h"

namespace platform {

class GpuDrawable {
 public:
  virtual ~GpuDrawable() = default;
  virtual const std::shared_ptr<GpuTexture>& texture() const = 0;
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
};

}  // namespace platform
