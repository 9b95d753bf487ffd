// Reader side of `CorvelVideoShmRegion`: pins, frame acquisition and the player's sharpness.
#include <algorithm>

#include "common/video_region/region.h"

namespace video_region {

namespace {

// After this many slots lost to a writer the caller gets no frame instead of waiting.
constexpr int kAcquireAttempts = 3;

// The limits a slot's geometry and format must meet before the player may touch its bytes.
bool frameFitsSlot(const AcquiredVideoFrame& f) {
  if (f.width <= 0 || f.height <= 0) return false;
  // These values come from 32-bit header fields, so the 64-bit products below cannot wrap.
  const auto width = uint64_t(f.width), height = uint64_t(f.height), stride = uint64_t(f.bytesPerRow);
  if (f.pixelFormat == kPixelFormatNv12) {
    const auto uvOffset = uint64_t(f.uvOffset), uvStride = uint64_t(f.uvStride);
    const uint64_t chromaRowBytes = (width + 1) / 2 * 2;
    return stride >= width && uvStride >= chromaRowBytes && uvOffset >= stride * height &&
           uvOffset + uvStride * ((height + 1) / 2) <= kSlotSize;
  }
  // A 3840 x 2160 frame with stride 15,360 takes 33,177,600 bytes, exactly one slot; one more row
  // is refused.
  return stride >= 4 * width && stride * height <= kSlotSize;
}

}  // namespace

// Rebuilds the whole mask from the counts: {0, 2, 0, 1} gives bits 1 and 3, so 10. The time is
// stored after the mask, so a process that acquires the new time also sees the mask it belongs to.
void PinBook::writeMask() {
  if (!base) return;
  uint32_t mask = 0;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (counts[slot] > 0) mask |= 1u << slot;
  }
  VideoShmHeader& header = *headerAt(base);
  store(header.readerPinMask, mask, std::memory_order_release);
  store(header.pinMaskTimeMs, wallClockMs(), std::memory_order_release);
}

// Counting lets two pins share a slot, whose bit stays set until both end. The closing fence keeps
// the caller's next reads of `writingSlot` and `slotSeq` from passing the mask store;
// pinLatestFrame needs that order to notice a writer that missed the pin.
void PinBook::add(int slot) {
  {
    std::lock_guard guard(lock);
    ++counts[slot];
    writeMask();
  }
  fence();
}

void PinBook::remove(int slot) {
  {
    std::lock_guard guard(lock);
    if (!base) return;
    if (counts[slot] > 0) --counts[slot];
    writeMask();
  }
  fence();
}

// Unlike remove(), this resets the counts even while unmapped.
void PinBook::clear() {
  {
    std::lock_guard guard(lock);
    std::fill(std::begin(counts), std::end(counts), 0);
    if (base) {
      store(headerAt(base)->readerPinMask, 0u, std::memory_order_release);
      store(headerAt(base)->pinMaskTimeMs, int64_t(0), std::memory_order_release);
    }
  }
  fence();
}

PinnedVideoFrame& PinnedVideoFrame::operator=(PinnedVideoFrame&& other) noexcept {
  if (this != &other) {
    // The old pin must end before `frame_` is overwritten, because release() takes the slot number
    // from it.
    release();
    pins_ = std::move(other.pins_);
    frame_ = other.frame_;
  }
  return *this;
}

void PinnedVideoFrame::release() {
  // Moving the pointer out empties `pins_`, so a second call finds nothing to end, while the local
  // copy keeps the book alive through remove().
  if (const std::shared_ptr<PinBook> pins = std::move(pins_)) pins->remove(frame_.slot & 3);
}

// Pins first and checks afterwards: it picks a slot, notes its sequence, raises the pin and reads
// the slot's state again. If a writer got in between, the pin is dropped and the choice starts
// over from a fresh `publishSeq`.
std::optional<PinnedVideoFrame> CorvelVideoShmRegion::pinLatestFrame(uint64_t lastSeq, bool force,
                                                                     bool ordered) {
  uint8_t* base = mapIfNeeded();
  if (!base) return std::nullopt;
  VideoShmHeader& header = *headerAt(base);
  // A `lastSeq` of 0 means there is no earlier frame to continue from, so the newest is taken.
  const bool orderedActive = ordered && !force && lastSeq != 0;

  for (int attempt = 0; attempt < kAcquireAttempts; ++attempt) {
    fence();
    if (load(header.magic) != kMagic) return std::nullopt;
    // The sequence first: everything the writer stored before it is then at least as new.
    const uint64_t seq = load(header.publishSeq, std::memory_order_acquire);
    const uint32_t mode = load(header.sourceMode);
    if (mode == kSourceNone || seq == 0) return std::nullopt;
    if (seq == lastSeq && !force) return std::nullopt;

    int slot = int(load(header.latestSlot) & 3u);
    uint64_t expected = seq;
    // With `lastSeq` 7 and `publishSeq` 10 the search accepts 8 or 9 and prefers 8. With `lastSeq`
    // 6 the gap is 4, so the reader jumps to the newest frame.
    if (orderedActive && lastSeq + 1 < seq && seq - lastSeq <= 3) {
      // The oldest frame the caller has not shown yet, when it is still in a slot.
      int oldest = -1;
      uint64_t oldestSeq = 0;
      for (int candidate = 0; candidate < kSlotCount; ++candidate) {
        const uint64_t candidateSeq = load(header.slotSeq[candidate]);
        if (candidateSeq > lastSeq && candidateSeq < seq && (oldest < 0 || candidateSeq < oldestSeq)) {
          oldest = candidate;
          oldestSeq = candidateSeq;
        }
      }
      if (oldest >= 0) {
        slot = oldest;
        expected = oldestSeq;
      }
    }

    const uint64_t seqBefore = load(header.slotSeq[slot], std::memory_order_acquire);
    pins_->add(slot);
    // `writingSlot` before the sequence: a writer that claimed the slot before seeing the pin
    // is either still marked, or has finished and so has changed the slot's sequence.
    const bool beingWritten = load(header.writingSlot, std::memory_order_acquire) == slot;
    const uint64_t seqAfter = load(header.slotSeq[slot], std::memory_order_acquire);
    // An ordered pick must still hold the sequence it was chosen for. The newest pick only has to
    // stay unchanged, since the frame is named after whatever sequence its slot holds.
    if (beingWritten || (seqBefore != 0 && seqAfter != seqBefore) ||
        (expected != seq && seqAfter != expected)) {
      pins_->remove(slot);
      continue;
    }

    AcquiredVideoFrame frame;
    frame.slot = slot;
    // The slot's own sequence names the frame handed out: a writer may have published again
    // between the reads of `publishSeq` and `latestSlot`.
    frame.seq = seqAfter != 0 ? seqAfter : expected;
    frame.sourceMode = mode;
    const VideoShmSlotGeometry& geometry = header.slotGeometry[slot];
    uint32_t width = load(geometry.width), height = load(geometry.height),
             stride = load(geometry.bytesPerRow);
    // Slot geometry that is empty or has a stride below its width gives way to the header's latest
    // values, which must still pass frameFitsSlot.
    if (width == 0 || height == 0 || stride < width) {
      width = load(header.latestWidth);
      height = load(header.latestHeight);
      stride = load(header.latestBytesPerRow);
    }
    frame.width = width;
    frame.height = height;
    frame.bytesPerRow = stride;
    const VideoShmSlotFormat& format = header.slotFormat[slot];
    frame.pixelFormat = load(format.pixelFormat);
    frame.colorFlags = load(format.colorFlags);
    frame.uvOffset = load(format.uvOffset);
    frame.uvStride = load(format.uvStride);
    if (!frameFitsSlot(frame)) {
      // No PinnedVideoFrame owns the pin yet, so it has to be ended by hand on this path.
      pins_->remove(slot);
      return std::nullopt;
    }
    frame.requestedSharpness = load(header.requestedSharpness);
    frame.publishTimeMs = load(header.publishTimeMs);
    frame.slotOffset = int64_t(slotOffset(slot));
    frame.slotAddress = base + frame.slotOffset;
    return PinnedVideoFrame(pins_, frame);
  }
  return std::nullopt;
}

void CorvelVideoShmRegion::releaseAllSlots() { pins_->clear(); }

// Reads header fields only, so it takes no pin. Without a mapping or the magic it returns the
// defaults, with sharpness 1.
VideoRegionStatus CorvelVideoShmRegion::readStatus() {
  uint8_t* base = mapIfNeeded();
  if (!base) return {};
  fence();
  VideoShmHeader& header = *headerAt(base);
  if (load(header.magic) != kMagic) return {};
  return {load(header.sourceMode), load(header.publishSeq, std::memory_order_acquire),
          load(header.requestedSharpness)};
}

void CorvelVideoShmRegion::setRequestedSharpness(int64_t level) {
  uint8_t* base = mapIfNeeded();
  if (!base) return;
  // Clamped while still signed: -1 becomes 0 and 7 becomes 2, where an earlier cast would turn -1
  // into a huge level.
  store(headerAt(base)->requestedSharpness, uint32_t(std::clamp<int64_t>(level, 0, kMaxSharpness)),
        std::memory_order_release);
  fence();
}

}  // namespace video_region
