/*
 * A circular buffer of stereo frames in which write converts and appends, and read removes from
 * the oldest end. Both hold the mutex and keep writeIndex_ equal to (readIndex_ + count_) %
 * kFrames; count_ is what tells a full ring from an empty one, as the indices are equal in both.
 * Indices count frames, so they are doubled to index samples_.
 */
#include "console_link/bridge/pcm_ring.h"

#include <algorithm>
#include <cstring>

namespace bridge {

namespace {

int16_t saturate(int32_t value) { return int16_t(std::clamp(value, -32768, 32767)); }

// One input frame of `channels` samples as a stereo pair.
void toStereo(const int16_t* in, uint32_t channels, int16_t* out) {
  if (channels == 1) {
    out[0] = out[1] = in[0];
  } else if (channels < 6) {
    out[0] = in[0];
    out[1] = in[1];
  } else {
    // 181/256 is about 1/sqrt(2): centre and each surround at -3 dB; the sum halved.
    out[0] = saturate((256 * int32_t(in[0]) + 181 * int32_t(in[2]) + 181 * int32_t(in[4])) >> 9);
    out[1] = saturate((256 * int32_t(in[1]) + 181 * int32_t(in[2]) + 181 * int32_t(in[5])) >> 9);
  }
}

}  // namespace

void PcmRing::write(const int16_t* samples, size_t frames, uint32_t channels) {
  if (!samples || frames == 0 || channels == 0) return;
  std::lock_guard lock(mutex_);
  // A block that fills the ring replaces everything, so only its last kFrames frames are kept.
  if (frames >= kFrames) {
    samples += (frames - kFrames) * channels;
    frames = kFrames;
    readIndex_ = writeIndex_ = count_ = 0;
  } else if (count_ + frames > kFrames) {
    // With 19,000 frames held and 480 arriving, the read position moves on by 280 and count_
    // becomes 18,720, leaving exactly enough room.
    readIndex_ = (readIndex_ + count_ + frames - kFrames) % kFrames;
    count_ = kFrames - frames;
  }
  if (channels == 2) {
    // The copy splits at the end of the array; without a wrap the second part is 0 bytes long. A
    // stereo frame takes 4 bytes.
    const size_t first = std::min<size_t>(frames, kFrames - writeIndex_);
    std::memcpy(&samples_[writeIndex_ * 2], samples, first * 4);
    std::memcpy(&samples_[0], samples + first * 2, (frames - first) * 4);
    writeIndex_ = (writeIndex_ + frames) % kFrames;
  } else {
    for (size_t i = 0; i < frames; ++i) {
      toStereo(samples + i * channels, channels, &samples_[writeIndex_ * 2]);
      writeIndex_ = (writeIndex_ + 1) % kFrames;
    }
  }
  count_ += frames;
}

size_t PcmRing::read(int16_t* destination, size_t capacity) {
  std::lock_guard lock(mutex_);
  const size_t n = std::min<size_t>(count_, capacity);
  const size_t first = std::min<size_t>(n, kFrames - readIndex_);
  std::memcpy(destination, &samples_[readIndex_ * 2], first * 4);
  std::memcpy(destination + first * 2, &samples_[0], (n - first) * 4);
  readIndex_ = (readIndex_ + n) % kFrames;
  count_ -= n;
  return n;
}

void PcmRing::clear() {
  std::lock_guard lock(mutex_);
  readIndex_ = writeIndex_ = count_ = 0;
}

size_t PcmRing::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

size_t PcmRing::readIndex() const {
  std::lock_guard lock(mutex_);
  return readIndex_;
}

}  // namespace bridge
