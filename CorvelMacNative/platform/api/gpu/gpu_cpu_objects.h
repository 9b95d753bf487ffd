// The stand-in GPU's objects as its parts see them (not for code outside platform/gpu/).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/gpu/gpu.h"
#include "CorvelMacNative/platform/api/gpu/gpu_layer.h"

namespace platform::gpu_cpu {

// Texels live in `storage`, which keeps whatever owns that memory alive (the texture's own
// block, a buffer's memory owner, or a drawable image of a layer).
class Texture final : public GpuTexture {
 public:
  Texture(GpuPixelFormat format, std::int64_t width, std::int64_t height,
          std::shared_ptr<std::uint8_t> storage, std::size_t bytesPerRow, const GpuBuffer* buffer = nullptr,
          std::size_t offset = 0)
      : format_(format),
        width_(width),
        height_(height),
        storage_(std::move(storage)),
        bytesPerRow_(bytesPerRow),
        buffer_(buffer),
        offset_(offset) {}

  GpuPixelFormat pixelFormat() const override { return format_; }
  std::int64_t width() const override { return width_; }
  std::int64_t height() const override { return height_; }
  void replaceRegion(const GpuRegion& region, int level, const void* bytes, std::size_t bytesPerRow) override;
  void getBytes(void* bytes, std::size_t bytesPerRow, const GpuRegion& region, int level) const override;

  std::uint8_t* texels() const { return storage_.get(); }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  const GpuBuffer* buffer() const { return buffer_; }
  std::size_t offset() const { return offset_; }
  // Whether the region lies inside the texture at level 0 with rows of at least
  // `bytesPerRow` bytes outside it; the offset of its first texel and its row length.
  bool locate(const GpuRegion& region, int level, std::size_t outsideBytesPerRow, std::size_t& offset,
              std::size_t& rowBytes) const;
  GpuSampledTexture sampled() const {
    return {storage_.get(), width_, height_, std::int64_t(bytesPerRow_), gpuBytesPerPixel(format_)};
  }

 private:
  const GpuPixelFormat format_;
  const std::int64_t width_;
  const std::int64_t height_;
  const std::shared_ptr<std::uint8_t> storage_;
  const std::size_t bytesPerRow_;
  const GpuBuffer* const buffer_;
  const std::size_t offset_;
};

class Function final : public GpuFunction {
 public:
  Function(std::string name, GpuVertexFunction vertex, GpuFragmentFunction fragment,
           GpuFragmentTexelsFunction fragmentTexels = nullptr)
      : name_(std::move(name)), vertex(vertex), fragment(fragment), fragmentTexels(fragmentTexels) {}
  const std::string& name() const override { return name_; }

 private:
  std::string name_;

 public:
  const GpuVertexFunction vertex;
  const GpuFragmentFunction fragment;
  const GpuFragmentTexelsFunction fragmentTexels;
};

class Pipeline final : public GpuRenderPipelineState {
 public:
  Pipeline(std::shared_ptr<Function> vertex, std::shared_ptr<Function> fragment)
      : vertex(std::move(vertex)), fragment(std::move(fragment)) {}
  const std::shared_ptr<Function> vertex;
  const std::shared_ptr<Function> fragment;
};

inline constexpr int kMaxTextures = 8;

struct Draw {
  std::shared_ptr<Pipeline> pipeline;
  std::vector<std::byte> vertexBytes;
  std::vector<std::byte> fragmentBytes;
  std::array<std::shared_ptr<Texture>, kMaxTextures> textures;
  GpuPrimitiveType type = GpuPrimitiveType::triangleStrip;
  std::uint32_t vertexStart = 0;
  std::uint32_t vertexCount = 0;
};

struct Pass {
  std::shared_ptr<Texture> target;
  GpuLoadAction loadAction = GpuLoadAction::dontCare;
  std::array<double, 4> clearColor{0, 0, 0, 1};
  std::vector<Draw> draws;
};

// Runs one pass into its target: the clear, then every draw.
void runPass(const Pass& pass);

// A drawable of a stand-in layer: presenting it makes its image the layer's shown image.
class Drawable : public GpuDrawable {
 public:
  virtual void present() = 0;
};

}  // namespace platform::gpu_cpu
