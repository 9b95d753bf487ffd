// The stand-in GPU: a device that runs programs' C++ functions on the CPU. Committed command
// buffers run in commit order on the device's own thread, which rasterises each draw (pixel
// centres, clamp-to-edge bilinear sampling, 8-bit output rounded to nearest, rows split over a
// few threads), shows the presented drawables and then calls the completion handlers.
//
// Tests choose whether there is a device (the scene's "gpu": {"device": false} removes it for
// the process), set the alignment per format, make compiling fail, make no-copy buffers or
// textures with storage of their own be refused, hold committed command buffers, and read back
// what was drawn.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "CorvelMacNative/platform/api/gpu/gpu.h"
#include "CorvelMacNative/platform/api/gpu/gpu_layer.h"

namespace platform {

class StandInGpuDevice;

class StandInGpu final : public GpuSystem {
 public:
  // With a device unless the scene's "gpu" section says "device": false.
  StandInGpu();
  explicit StandInGpu(bool withDevice);

  // The same device on every call, or nothing.
  std::shared_ptr<GpuDevice> defaultDevice() override;
  std::shared_ptr<GpuLayer> makeLayer() override;

  // Test side: the device, or null without one.
  StandInGpuDevice* device() const { return device_.get(); }

 private:
  std::shared_ptr<StandInGpuDevice> device_;
};

class StandInGpuDevice final : public GpuDevice, public std::enable_shared_from_this<StandInGpuDevice> {
 public:
  StandInGpuDevice();
  ~StandInGpuDevice() override;

  std::string name() const override { return "Tessavane CPU renderer"; }
  std::int64_t minimumLinearTextureAlignment(GpuPixelFormat format) const override;
  std::shared_ptr<GpuCommandQueue> newCommandQueue() override;
  std::shared_ptr<GpuLibrary> newLibrary(const GpuProgramSource& source, std::string& error) override;
  std::shared_ptr<GpuRenderPipelineState> newRenderPipelineState(
      const GpuRenderPipelineDescriptor& descriptor, std::string& error) override;
  std::shared_ptr<GpuBuffer> newBufferNoCopy(void* pointer, std::size_t length,
                                             std::shared_ptr<const void> owner) override;
  std::shared_ptr<GpuTexture> newTexture(const GpuTextureDescriptor& descriptor) override;

  // Test side: settings.
  void setMinimumLinearTextureAlignment(GpuPixelFormat format, std::int64_t bytes);
  void setCompileFails(bool fails);
  void setRefusesNoCopyBuffers(bool refuses);
  // While set, newTexture (a texture with storage of its own) gives nothing.
  void setRefusesOwnTextures(bool refuses);
  // While held, committed command buffers neither run nor complete.
  void holdCommandBuffers();
  void releaseCommandBuffers();
  // Waits until every committed command buffer has completed (releasing nothing).
  void waitUntilIdle();

  // Test side: what was made and drawn.
  struct TextureInfo {
    const GpuTexture* identity = nullptr;
    GpuPixelFormat pixelFormat = GpuPixelFormat::bgra8Unorm;
    std::int64_t width = 0;
    std::int64_t height = 0;
    const GpuBuffer* buffer = nullptr;  // null for a texture with its own storage
    std::size_t offset = 0;
    std::size_t bytesPerRow = 0;
  };
  static TextureInfo describe(const GpuTexture& texture);

  struct DrawRecord {
    std::string vertexFunction;
    std::string fragmentFunction;
    std::vector<std::byte> vertexBytes;    // buffer 0
    std::vector<std::byte> fragmentBytes;  // buffer 0
    std::vector<TextureInfo> textures;     // by index, up to the highest one bound
    std::int64_t targetWidth = 0;
    std::int64_t targetHeight = 0;
  };
  // Every draw of every command buffer that has run, in order.
  std::vector<DrawRecord> draws() const;

  struct Counts {
    int buffers = 0;
    int texturesOverBuffers = 0;
    int ownTextures = 0;
    int committed = 0;
    int completed = 0;
  };
  Counts counts() const;

  struct Shared;  // state the command buffers share with the device's thread

 private:
  std::shared_ptr<Shared> shared_;
};

// The stand-in's layer: drawables come from a pool of at most `maximumDrawableCount` images (the
// one shown counts), and a presented drawable's image becomes what the layer shows.
class StandInGpuLayer final : public GpuLayer {
 public:
  StandInGpuLayer();

  Size drawableSize() const override;
  void setDrawableSize(Size size) override;
  std::shared_ptr<GpuDrawable> nextDrawable() override;
  std::shared_ptr<const Bitmap> displayedContents() const override;

  // Test side: while set, nextDrawable gives nothing.
  void setNextDrawableFails(bool fails);
  int presentedCount() const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace platform
