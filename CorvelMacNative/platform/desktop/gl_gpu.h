// The GPU on the desktop. An OpenGL device (EGL through libepoxy, no window needed) where a
// context can be made on a hardware renderer; otherwise the project's CPU renderer. A software
// OpenGL renderer (llvmpipe, softpipe and the like) is never chosen on its own: it takes more
// time and far more of the processor than the CPU renderer for the same frame.
//
// The OpenGL device runs the GLSL form of a program's functions. Its context lives on a thread of
// its own, where committed command buffers run in commit order and their completion handlers are
// called. Textures over a buffer read the buffer's memory when a command buffer that draws with
// them runs.
#pragma once

#include <memory>
#include <string>

#include "CorvelMacNative/platform/api/gpu/gpu.h"
#include "CorvelMacNative/platform/api/gpu/gpu_layer.h"

namespace platform::desktop {

struct GlChoice {
  // Take a software renderer too (tests, which have no GPU).
  bool allowSoftwareRenderer = false;
};

// An OpenGL device, or nothing (with the reason in `why`) when no context can be made, the
// renderer is software and not allowed, or the context lacks what the device needs.
std::shared_ptr<GpuDevice> makeGlDevice(const GlChoice& choice, std::string* why = nullptr);

// A layer showing what an OpenGL device draws: each presented drawable's picture becomes the
// layer's displayed contents.
std::shared_ptr<GpuLayer> makeGlLayer();

// The GPUs as the desktop backend offers them: the OpenGL device when makeGlDevice gives one,
// else the CPU renderer; layers of the chosen kind.
class DesktopGpu final : public GpuSystem {
 public:
  explicit DesktopGpu(const GlChoice& choice = {});
  std::shared_ptr<GpuDevice> defaultDevice() override { return device_; }
  std::shared_ptr<GpuLayer> makeLayer() override;
  // Whether the OpenGL device was chosen.
  bool usesGl() const { return gl_; }

 private:
  std::shared_ptr<GpuSystem> cpu_;
  std::shared_ptr<GpuDevice> device_;
  bool gl_ = false;
};

// The process's GPUs on the desktop, chosen at first use.
GpuSystem& desktopGpu();

}  // namespace platform::desktop
