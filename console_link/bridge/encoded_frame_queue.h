#pragma once
// The bounded queue between the core's video callback (which must never wait for the decoder)
// and a session's decode thread, with a pool of byte buffers so a steady stream allocates
// nothing per frame once the pool is warm.
//
// Overflow: a producer that finds the queue full empties it and refuses its frame, so decoding
// restarts on fresh frames instead of falling further behind. Access units that hold only
// parameter sets (a codec header, sent once per video profile) are kept across the flush, the
// newest of each parameter-set kind only, and one arriving at a full queue is queued after them:
// without them the decoder could never start again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace bridge {

// One queued access unit and the steady-clock microseconds when the callback received it.
struct EncodedFrame {
  std::vector<uint8_t> bytes;
  int64_t arrivalUs = 0;
};

class EncodedFrameQueue {
 public:
  static constexpr size_t kCapacity = 24;
  static constexpr size_t kPoolCapacity = 24;

  // `hevc` selects the NAL unit types used to recognise a codec header.
  explicit EncodedFrameQueue(bool hevc) : hevc_(hevc) {}

  // Copies the frame into a pooled buffer and queues it; false when an overflow refused it.
  // Wakes one waiter either way. `lengthAfter`, when given, receives the queue's length once
  // the frame is in.
  bool push(const uint8_t* bytes, size_t size, int64_t arrivalUs, size_t* lengthAfter = nullptr);

  // Waits at most `wait` for a frame while `running` is set; the first frame, or none when the
  // wait ran out or `running` was cleared.
  std::optional<EncodedFrame> waitPop(const std::atomic<bool>& running, std::chrono::milliseconds wait);

  // Gives a consumed frame's buffer back (freed when the pool is full).
  void recycle(std::vector<uint8_t> buffer);

  // Wakes every waiter (the session is stopping).
  void wakeAll() { condition_.notify_all(); }

  size_t size() const;
  size_t pooled() const;

 private:
  void poolLocked(std::vector<uint8_t>&& buffer);

  const bool hevc_;
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<EncodedFrame> queue_;
  std::vector<std::vector<uint8_t>> pool_;
};

}  // namespace bridge
