/*
 * Frames pass from a producer to a consumer under one mutex: push copies the bytes into a buffer
 * taken from the pool, waitPop moves the oldest frame out, and recycle hands its buffer back for a
 * later push. The pool is refilled only by recycle and by frames dropped on overflow, so a
 * consumer that skips recycle makes push allocate again.
 */
#include "console_link/bridge/encoded_frame_queue.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "console_link/bridge/annexb_access_unit.h"

namespace bridge {

bool EncodedFrameQueue::push(const uint8_t* bytes, size_t size, int64_t arrivalUs, size_t* lengthAfter) {
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    const std::span<const uint8_t> unit(bytes, size);
    if (queue_.size() >= kCapacity) {
      // Keep, in order, only the newest header of each parameter-set kind (the arriving one
      // counts as newest), so headers with no reader cannot grow the queue.
      const unsigned arriving = parameterSetKindsOnly(hevc_, unit);
      unsigned covered = arriving;
      std::deque<EncodedFrame> kept;
      // Walking from newest to oldest makes the first header met of each kind the one that stays,
      // and push_front restores arrival order. A unit with kinds 0 is dropped; one with two kinds
      // stays if either is still uncovered.
      for (auto frame = queue_.rbegin(); frame != queue_.rend(); ++frame) {
        const unsigned kinds = parameterSetKindsOnly(hevc_, frame->bytes);
        if ((kinds & ~covered) != 0) {
          covered |= kinds;
          kept.push_front(std::move(*frame));
        } else {
          poolLocked(std::move(frame->bytes));
        }
      }
      queue_ = std::move(kept);
      if (arriving == 0) {
        condition_.notify_one();
        return false;
      }
    }
    std::vector<uint8_t> buffer;
    if (!pool_.empty()) {
      buffer = std::move(pool_.back());
      pool_.pop_back();
    }
    // Growth at least doubles, so slowly rising frame sizes do not reallocate each time: 1000
    // bytes meeting an 800-byte buffer reserve 1600.
    if (buffer.capacity() < size) buffer.reserve(std::max(size, 2 * buffer.capacity()));
    buffer.assign(unit.begin(), unit.end());
    queue_.push_back(EncodedFrame{std::move(buffer), arrivalUs});
    if (lengthAfter) *lengthAfter = queue_.size();
    queued = true;
  }
  condition_.notify_one();
  return queued;
}

std::optional<EncodedFrame> EncodedFrameQueue::waitPop(const std::atomic<bool>& running,
                                                       std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  condition_.wait_for(lock, wait,
                      [&] { return !queue_.empty() || !running.load(std::memory_order_acquire); });
  // A cleared flag wins over queued frames, which then stay in the queue.
  if (!running.load(std::memory_order_acquire) || queue_.empty()) return std::nullopt;
  EncodedFrame frame = std::move(queue_.front());
  queue_.pop_front();
  return frame;
}

void EncodedFrameQueue::recycle(std::vector<uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  poolLocked(std::move(buffer));
}

void EncodedFrameQueue::poolLocked(std::vector<uint8_t>&& buffer) {
  if (pool_.size() < kPoolCapacity) pool_.push_back(std::move(buffer));
}

size_t EncodedFrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

size_t EncodedFrameQueue::pooled() const {
  std::lock_guard lock(mutex_);
  return pool_.size();
}

}  // namespace bridge
