#include "common/video_region/writer.h"

#include <cstring>

namespace video_region {

namespace {

int firstUnpinned(uint32_t latest, uint32_t pins) {
  for (uint32_t step = 1; step < uint32_t(kSlotCount); ++step) {
    const uint32_t slot = (latest + step) % kSlotCount;
    if ((pins & (1u << slot)) == 0) return int(slot);
  }
  return int((latest + 1) % kSlotCount);
}

void copyPlane(uint8_t* destination, uint64_t destinationStride, const SourcePlane& source, uint64_t rows,
               uint64_t rowBytes) {
  if (source.bytesPerRow == destinationStride) {
    // One block, ending with the last row's pixels: the source need not hold that row's padding.
    std::memcpy(destination, source.data, destinationStride * (rows - 1) + rowBytes);
    return;
  }
  for (uint64_t row = 0; row < rows; ++row) {
    std::memcpy(destination + row * destinationStride, source.data + row * source.bytesPerRow, rowBytes);
  }
}

// Marks a slot as being written and makes sure the reader has not pinned it meanwhile. The reader
// pins, fences and then reads `writingSlot`; the writer stores `writingSlot`, fences and only then
// reads the pin mask, so at least one of the two sees the other. A changed choice is marked and
// checked again, up to four times; a reader changes its pins far less often than that.
int claimSlot(VideoShmHeader& header, int64_t nowMs) {
  int slot = chooseWriteSlot(header, nowMs);
  for (int attempt = 1;; ++attempt) {
    store(header.writingSlot, int32_t(slot), std::memory_order_seq_cst);
    fence();
    const int recheck = chooseWriteSlot(header, nowMs);
    if (recheck == slot || attempt == kSlotCount) return slot;  // the marked slot is the one written
    slot = recheck;
  }
}

}  // namespace

int chooseWriteSlot(VideoShmHeader& header, int64_t nowMs) {
  const uint32_t latest = load(header.latestSlot) % kSlotCount;
  const int64_t pinTime = load(header.pinMaskTimeMs, std::memory_order_acquire);
  // pinTime >= 1 keeps the difference from overflowing for any current time.
  const bool pinsValid = pinTime >= 1 && nowMs - pinTime <= kPinValidityMs;
  const uint32_t pins = pinsValid ? load(header.readerPinMask, std::memory_order_acquire) : 0;
  return firstUnpinned(latest, pins);
}

bool publishFrame(uint8_t* base, const SourceFrame& frame, uint32_t sourceMode, int64_t nowMs) {
  const bool nv12 = frame.pixelFormat == kPixelFormatNv12;
  const SlotLayout layout =
      nv12 ? nv12Layout(frame.width, frame.height) : bgraLayout(frame.width, frame.height);
  if (!layout.fits) return false;

  VideoShmHeader& header = *headerAt(base);
  fence();
  const uint64_t previousSeq = load(header.publishSeq, std::memory_order_acquire);
  const int slot = claimSlot(header, nowMs);
  uint8_t* destination = slotAt(base, slot);

  // The pixels, then what describes them.
  if (nv12) {
    copyPlane(destination, layout.bytesPerRow, frame.image, frame.height, frame.width);
    copyPlane(destination + layout.uvOffset, layout.uvStride, frame.chroma, layout.chromaRows,
              layout.chromaRowBytes);
  } else {
    copyPlane(destination, layout.bytesPerRow, frame.image, frame.height, 4 * frame.width);
  }
  const auto width = uint32_t(frame.width);
  const auto height = uint32_t(frame.height);
  const auto stride = uint32_t(layout.bytesPerRow);
  store(header.slotGeometry[slot].width, width);
  store(header.slotGeometry[slot].height, height);
  store(header.slotGeometry[slot].bytesPerRow, stride);
  VideoShmSlotFormat& format = header.slotFormat[slot];
  store(format.pixelFormat, nv12 ? kPixelFormatNv12 : kPixelFormatBgra);
  store(format.colorFlags, nv12 ? frame.colorFlags : 0u);
  store(format.uvOffset, nv12 ? uint32_t(layout.uvOffset) : 0u);
  store(format.uvStride, nv12 ? uint32_t(layout.uvStride) : 0u);
  store(header.latestWidth, width);
  store(header.latestHeight, height);
  store(header.latestBytesPerRow, stride);
  store(header.publishTimeMs, nowMs);
  fence();

  const uint64_t seq = previousSeq + 1;
  store(header.slotSeq[slot], seq, std::memory_order_release);
  store(header.writingSlot, int32_t(-1), std::memory_order_release);
  store(header.latestSlot, uint32_t(slot), std::memory_order_release);
  store(header.sourceMode, sourceMode, std::memory_order_release);
  fence();
  store(header.publishSeq, seq, std::memory_order_release);
  fence();
  return true;
}

bool resetSourceMode(VideoShmHeader& header, uint32_t ownMode) {
  if (ownMode == kSourceNone) return false;
  fence();
  uint32_t expected = ownMode;
  const bool reset = std::atomic_ref<uint32_t>(header.sourceMode)
                         .compare_exchange_strong(expected, kSourceNone, std::memory_order_seq_cst);
  fence();
  return reset;
}

}  // namespace video_region
