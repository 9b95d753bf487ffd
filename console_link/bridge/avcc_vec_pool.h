#pragma once
// Recycled conversion buffers for asynchronous decoding: each submitted access unit is converted
// into a buffer from the pool, lent to the platform decoder, and handed back when the decoder
// releases it. A buffer holds a reference to its pool, so the pool outlives a decoder whose last
// frames the platform still holds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace bridge {

class AvccVecPool;

struct ConversionBuffer {
  std::vector<uint8_t> bytes;
  std::shared_ptr<AvccVecPool> pool;  // set while lent out
};

class AvccVecPool : public std::enable_shared_from_this<AvccVecPool> {
 public:
  static constexpr size_t kMaxPooled = 8;
  static constexpr size_t kMaxKeptCapacity = 1 << 20;  // larger buffers (big key frames) are freed

  static std::shared_ptr<AvccVecPool> create() { return std::shared_ptr<AvccVecPool>(new AvccVecPool()); }

  // The most recently pooled buffer, or a new empty one; it refers to this pool.
  std::unique_ptr<ConversionBuffer> take();

  // Gives a buffer back to the pool it refers to (or frees it): the buffer drops its pool
  // reference; one above kMaxKeptCapacity bytes of capacity is freed; otherwise it is emptied
  // and kept when the pool holds at most kMaxPooled - 1 buffers. A buffer without a pool is freed.
  static void giveBack(std::unique_ptr<ConversionBuffer> buffer);

  size_t pooledCount() const;

 private:
  AvccVecPool() = default;

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<ConversionBuffer>> pooled_;
};

}  // namespace bridge
