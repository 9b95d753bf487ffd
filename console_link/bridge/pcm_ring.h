#pragma once
// `PcmRing`: a streaming session's audio, 400 ms of interleaved stereo 16-bit frames at 48 kHz,
// written by the core's audio thread and drained by the host at its own pace. An overflow drops
// the oldest audio, so latency stays bounded and the writer never blocks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace bridge {

class PcmRing {
 public:
  static constexpr size_t kFrames = 19'200;

  // Writes `frames` input frames of `channels` interleaved samples, converted to stereo: mono is
  // doubled, 3 to 5 channels keep the first two, 6 or more are mixed down (centre and surrounds
  // at 181/256, saturated). Nothing for null samples, no frames or no channels.
  void write(const int16_t* samples, size_t frames, uint32_t channels);

  // Copies at most `capacity` frames (left, right) into `destination`; the number copied.
  size_t read(int16_t* destination, size_t capacity);

  void clear();

  size_t count() const;
  size_t readIndex() const;

 private:
  mutable std::mutex mutex_;
  std::array<int16_t, kFrames * 2> samples_{};
  uint64_t readIndex_ = 0;
  uint64_t writeIndex_ = 0;
  uint64_t count_ = 0;
};

}  // namespace bridge
