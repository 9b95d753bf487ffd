/*
 * Lends out conversion buffers and keeps returned ones for reuse, with the list guarded by a
 * mutex.
 */
#include "console_link/bridge/avcc_vec_pool.h"

namespace bridge {

std::unique_ptr<ConversionBuffer> AvccVecPool::take() {
  std::unique_ptr<ConversionBuffer> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!pooled_.empty()) {
      buffer = std::move(pooled_.back());
      pooled_.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<ConversionBuffer>();
  buffer->pool = shared_from_this();
  return buffer;
}

void AvccVecPool::giveBack(std::unique_ptr<ConversionBuffer> buffer) {
  if (!buffer) return;
  // Taking the reference out avoids a cycle of pool and pooled buffer, and the local keeps the
  // pool alive until the lock is released.
  const std::shared_ptr<AvccVecPool> pool = std::move(buffer->pool);
  if (!pool || buffer->bytes.capacity() > kMaxKeptCapacity) return;
  buffer->bytes.clear();
  std::lock_guard lock(pool->mutex_);
  if (pool->pooled_.size() < kMaxPooled) pool->pooled_.push_back(std::move(buffer));
}

size_t AvccVecPool::pooledCount() const {
  std::lock_guard lock(mutex_);
  return pooled_.size();
}

}  // namespace bridge
