/*
 * Builds pixel buffers that either own one zeroed allocation or describe a caller's memory, and
 * answers queries about their planes. Both ways fill the same plane table, so the accessors need
 * not know who owns the pixels. Locking is a counter that can be told to refuse; it does not keep
 * other threads out.
 */
#include "console_link/platform/pixel_buffer.h"

namespace linkplatform {

namespace {

// Largest dimension accepted; keeps every plane size far inside 64-bit arithmetic.
constexpr size_t kMaxDimension = 1u << 16;

// The mask works for a power-of-two alignment, which create checks first: 100 at 64 gives 163 &
// ~63 = 128.
size_t roundUp(size_t value, size_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

}  // namespace

std::unique_ptr<PixelBuffer> PixelBuffer::create(size_t width, size_t height, uint32_t pixelFormat,
                                                 size_t rowAlignment) {
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) return nullptr;
  if (rowAlignment == 0 || (rowAlignment & (rowAlignment - 1)) != 0 || rowAlignment > 4096) return nullptr;

  std::vector<PixelBufferPlane> planes;
  if (isNv12PixelFormat(pixelFormat)) {
    const size_t chromaPairs = (width + 1) / 2;
    planes.push_back({nullptr, width, height, roundUp(width, rowAlignment)});
    // The width counts Cb/Cr pairs but the stride counts bytes: a picture 5 wide has 3 pairs, 6
    // bytes, rounded up to 64 at the default alignment.
    planes.push_back({nullptr, chromaPairs, (height + 1) / 2, roundUp(chromaPairs * 2, rowAlignment)});
  } else if (pixelFormat == kPixelFormatBGRA) {
    planes.push_back({nullptr, width, height, roundUp(width * 4, rowAlignment)});
  } else {
    return nullptr;
  }

  size_t total = 0;
  for (const PixelBufferPlane& plane : planes) total += plane.bytesPerRow * plane.height;

  std::unique_ptr<PixelBuffer> buffer(new PixelBuffer(width, height, pixelFormat));
  buffer->storage_ = std::make_unique<uint8_t[]>(total);  // value-initialised: zero
  uint8_t* cursor = buffer->storage_.get();
  // Planes lie back to back, each starting where the previous one's last padded row ends.
  for (PixelBufferPlane& plane : planes) {
    plane.base = cursor;
    cursor += plane.bytesPerRow * plane.height;
  }
  buffer->planes_ = std::move(planes);
  return buffer;
}

std::unique_ptr<PixelBuffer> PixelBuffer::wrap(size_t width, size_t height, uint32_t pixelFormat,
                                               std::span<const PixelBufferPlane> planes) {
  const size_t expectedPlanes = isNv12PixelFormat(pixelFormat) ? 2 : pixelFormat == kPixelFormatBGRA ? 1 : 0;
  if (expectedPlanes == 0 || planes.size() != expectedPlanes) return nullptr;
  std::unique_ptr<PixelBuffer> buffer(new PixelBuffer(width, height, pixelFormat));
  // Copies the descriptors, not the pixels; storage_ stays empty, so destroying the buffer leaves
  // the caller's memory alone.
  buffer->planes_.assign(planes.begin(), planes.end());
  return buffer;
}

uint8_t* PixelBuffer::baseAddressOfPlane(size_t plane) const {
  return plane < planes_.size() ? planes_[plane].base : nullptr;
}

size_t PixelBuffer::bytesPerRowOfPlane(size_t plane) const {
  return plane < planes_.size() ? planes_[plane].bytesPerRow : 0;
}

size_t PixelBuffer::widthOfPlane(size_t plane) const {
  return plane < planes_.size() ? planes_[plane].width : 0;
}

size_t PixelBuffer::heightOfPlane(size_t plane) const {
  return plane < planes_.size() ? planes_[plane].height : 0;
}

uint8_t* PixelBuffer::baseAddress() const { return baseAddressOfPlane(0); }

size_t PixelBuffer::bytesPerRow() const { return bytesPerRowOfPlane(0); }

bool PixelBuffer::lockBaseAddress(PixelBufferLockFlags) {
  if (locksFail_.load(std::memory_order_relaxed)) return false;
  lockCount_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void PixelBuffer::unlockBaseAddress(PixelBufferLockFlags) {
  int count = lockCount_.load(std::memory_order_relaxed);
  // A failed exchange reloads count, so the loop retries until it takes one off or sees zero; a
  // surplus unlock cannot make the count negative.
  while (count > 0 && !lockCount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
  }
}

}  // namespace linkplatform
