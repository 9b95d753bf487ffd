// The GPU as the player draws with it: a device with its command queue, programs compiled from
// source, render pipelines, buffers over existing memory, textures (owned or over a buffer),
// render passes that clear a target and draw, and command buffers that complete asynchronously
// and then call their completion handlers on a thread of the GPU's own.
//
// Objects are shared: a command buffer keeps every texture, buffer and pipeline it uses alive
// until it has completed, and a buffer over existing memory keeps its memory's owner alive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CorvelMacNative/platform/api/gpu/gpu_program.h"

namespace platform {

enum class GpuPixelFormat { r8Unorm, rg8Unorm, bgra8Unorm };
int gpuBytesPerPixel(GpuPixelFormat format);

enum class GpuStorageMode { shared, privateStorage };

namespace gpuTextureUsage {
inline constexpr std::uint32_t shaderRead = 1;
inline constexpr std::uint32_t shaderWrite = 2;
inline constexpr std::uint32_t renderTarget = 4;
}  // namespace gpuTextureUsage

struct GpuTextureDescriptor {
  GpuPixelFormat pixelFormat = GpuPixelFormat::bgra8Unorm;
  std::int64_t width = 1;
  std::int64_t height = 1;
  int mipmapLevelCount = 1;
  GpuStorageMode storageMode = GpuStorageMode::shared;
  std::uint32_t usage = gpuTextureUsage::shaderRead;
};

struct GpuRegion {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

class GpuTexture {
 public:
  virtual ~GpuTexture() = default;
  virtual GpuPixelFormat pixelFormat() const = 0;
  virtual std::int64_t width() const = 0;
  virtual std::int64_t height() const = 0;
  // Copies `region` of mip level `level` from `bytes`, rows `bytesPerRow` apart. A region that
  // does not lie inside the texture copies nothing.
  virtual void replaceRegion(const GpuRegion& region, int level, const void* bytes,
                             std::size_t bytesPerRow) = 0;
  // Copies `region` of mip level `level` out to `bytes`, rows `bytesPerRow` apart; nothing when
  // the region does not lie inside the texture.
  virtual void getBytes(void* bytes, std::size_t bytesPerRow, const GpuRegion& region, int level) const = 0;
};

class GpuBuffer {
 public:
  virtual ~GpuBuffer() = default;
  virtual std::size_t length() const = 0;
  virtual void* contents() const = 0;
  // A texture whose texels are this buffer's bytes from `offset`, rows `bytesPerRow` apart;
  // nothing when the offset or the stride breaks the device's alignment for the format or the
  // rows do not fit in the buffer.
  virtual std::shared_ptr<GpuTexture> newTexture(const GpuTextureDescriptor& descriptor, std::size_t offset,
                                                 std::size_t bytesPerRow) = 0;
};

class GpuFunction {
 public:
  virtual ~GpuFunction() = default;
  virtual const std::string& name() const = 0;
};

class GpuLibrary {
 public:
  virtual ~GpuLibrary() = default;
  // The function of that name, or nothing.
  virtual std::shared_ptr<GpuFunction> newFunction(const std::string& name) = 0;
};

struct GpuRenderPipelineDescriptor {
  std::shared_ptr<GpuFunction> vertexFunction;
  std::shared_ptr<GpuFunction> fragmentFunction;
  GpuPixelFormat colorAttachment0 = GpuPixelFormat::bgra8Unorm;
};

class GpuRenderPipelineState {
 public:
  virtual ~GpuRenderPipelineState() = default;
};

enum class GpuLoadAction { dontCare, load, clear };
enum class GpuStoreAction { dontCare, store };

struct GpuRenderPassDescriptor {
  std::shared_ptr<GpuTexture> colorTexture;  // attachment 0
  GpuLoadAction loadAction = GpuLoadAction::dontCare;
  GpuStoreAction storeAction = GpuStoreAction::store;
  std::array<double, 4> clearColor{0, 0, 0, 1};  // red, green, blue, alpha
};

enum class GpuPrimitiveType { triangle, triangleStrip };

class GpuRenderCommandEncoder {
 public:
  virtual ~GpuRenderCommandEncoder() = default;
  virtual void setRenderPipelineState(std::shared_ptr<GpuRenderPipelineState> pipeline) = 0;
  // The bytes are copied at once.
  virtual void setVertexBytes(const void* bytes, std::size_t length, int index) = 0;
  virtual void setFragmentBytes(const void* bytes, std::size_t length, int index) = 0;
  virtual void setFragmentTexture(std::shared_ptr<GpuTexture> texture, int index) = 0;
  virtual void drawPrimitives(GpuPrimitiveType type, std::uint32_t vertexStart,
                              std::uint32_t vertexCount) = 0;
  virtual void endEncoding() = 0;
};

class GpuDrawable;

class GpuCommandBuffer {
 public:
  virtual ~GpuCommandBuffer() = default;
  // Nothing when the pass has no target.
  virtual std::shared_ptr<GpuRenderCommandEncoder> renderCommandEncoder(
      const GpuRenderPassDescriptor& pass) = 0;
  // Shows the drawable as soon as this command buffer has completed.
  virtual void presentDrawable(std::shared_ptr<GpuDrawable> drawable) = 0;
  // Called once on the GPU's completion thread after the work has run, in the order added.
  virtual void addCompletedHandler(std::function<void()> handler) = 0;
  virtual void commit() = 0;
  virtual void waitUntilCompleted() = 0;
};

class GpuCommandQueue {
 public:
  virtual ~GpuCommandQueue() = default;
  virtual std::shared_ptr<GpuCommandBuffer> commandBuffer() = 0;
};

class GpuDevice {
 public:
  virtual ~GpuDevice() = default;
  virtual std::string name() const = 0;
  // Alignment in bytes that offsets and row strides of textures over a buffer need.
  virtual std::int64_t minimumLinearTextureAlignment(GpuPixelFormat format) const = 0;
  virtual std::shared_ptr<GpuCommandQueue> newCommandQueue() = 0;
  // Compiles the program; nothing, with `error` set, when it does not compile.
  virtual std::shared_ptr<GpuLibrary> newLibrary(const GpuProgramSource& source, std::string& error) = 0;
  virtual std::shared_ptr<GpuRenderPipelineState> newRenderPipelineState(
      const GpuRenderPipelineDescriptor& descriptor, std::string& error) = 0;
  // A buffer over `length` existing bytes at `pointer`, shared with the CPU, that keeps `owner`
  // alive as long as the buffer or anything made over it lives. Nothing when refused.
  virtual std::shared_ptr<GpuBuffer> newBufferNoCopy(void* pointer, std::size_t length,
                                                     std::shared_ptr<const void> owner) = 0;
  virtual std::shared_ptr<GpuTexture> newTexture(const GpuTextureDescriptor& descriptor) = 0;
};

class GpuLayer;

// The machine's GPUs: the default device (nothing on a machine without one) and the layers
// that show what a device draws.
class GpuSystem {
 public:
  virtual ~GpuSystem() = default;
  static GpuSystem& shared();

  virtual std::shared_ptr<GpuDevice> defaultDevice() = 0;
  virtual std::shared_ptr<GpuLayer> makeLayer() = 0;
};

}  // namespace platform
