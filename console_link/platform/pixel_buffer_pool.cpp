/*
 * Hands out pixel buffers through shared references whose deleter passes the buffer to recycle
 * instead of freeing it. acquire takes the most recently returned spare, or allocates outside the
 * lock when there is none. The mutex guards only the spare list.
 */
#include "console_link/platform/pixel_buffer_pool.h"

#include <new>

namespace linkplatform {

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(size_t width, size_t height, uint32_t pixelFormat,
                                                         size_t maxSpare) {
  // Two thin buffers tell whether create() accepts the width, the height and the format.
  if (!PixelBuffer::create(width, 1, pixelFormat) || !PixelBuffer::create(1, height, pixelFormat))
    return nullptr;
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height, pixelFormat, maxSpare));
}

PixelBufferRef PixelBufferPool::acquire() {
  std::unique_ptr<PixelBuffer> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (!buffer) {
    try {
      buffer = PixelBuffer::create(width_, height_, pixelFormat_);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    if (!buffer) return nullptr;
  }
  // A spare may still carry what its last holder set, so both settings are cleared on every
  // acquire.
  buffer->setYCbCrMatrix(std::nullopt);
  buffer->setLocksFail(false);
  // A weak reference lets the pool die while buffers are in use; recycle then finds no pool and
  // frees the buffer.
  std::weak_ptr<PixelBufferPool> pool = weak_from_this();
  try {
    return PixelBufferRef(buffer.release(), [pool](PixelBuffer* released) { recycle(pool, released); });
  } catch (const std::bad_alloc&) {
    return nullptr;  // the deleter has already taken the buffer back
  }
}

void PixelBufferPool::recycle(const std::weak_ptr<PixelBufferPool>& weakPool, PixelBuffer* buffer) {
  // Taking ownership first means the buffer is freed on each path that does not store it.
  std::unique_ptr<PixelBuffer> owned(buffer);
  std::shared_ptr<PixelBufferPool> pool = weakPool.lock();
  if (!pool) return;
  std::lock_guard lock(pool->mutex_);
  if (pool->spare_.size() < pool->maxSpare_) pool->spare_.push_back(std::move(owned));
}

size_t PixelBufferPool::spareCount() const {
  std::lock_guard lock(mutex_);
  return spare_.size();
}

}  // namespace linkplatform
