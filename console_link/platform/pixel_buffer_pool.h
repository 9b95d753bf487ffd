#pragma once
// Recycles pixel buffers of one size and format, so a decoder that outputs a picture per frame
// does not allocate (and zero) a new one each time. A buffer released by its last holder goes back
// to the pool while the pool lives and holds fewer than its limit of spare buffers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "console_link/platform/pixel_buffer.h"

namespace linkplatform {

class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  // Null when PixelBuffer::create would refuse the size or format.
  static std::shared_ptr<PixelBufferPool> create(size_t width, size_t height, uint32_t pixelFormat,
                                                 size_t maxSpare = 4);

  // A buffer of the pool's size and format with no attachment; its pixels are those of an earlier
  // use (or zero). Null when the memory cannot be had.
  PixelBufferRef acquire();

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  uint32_t pixelFormat() const { return pixelFormat_; }
  size_t spareCount() const;

 private:
  PixelBufferPool(size_t width, size_t height, uint32_t pixelFormat, size_t maxSpare)
      : width_(width), height_(height), pixelFormat_(pixelFormat), maxSpare_(maxSpare) {}
  static void recycle(const std::weak_ptr<PixelBufferPool>& pool, PixelBuffer* buffer);

  const size_t width_;
  const size_t height_;
  const uint32_t pixelFormat_;
  const size_t maxSpare_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<PixelBuffer>> spare_;
};

}  // namespace linkplatform
