#pragma once
// The writer's half of the region protocol, shared by every writer so that all of them store the
// same fields in the same order: slot choice, the publish sequence and the stop rule.

#include <cstdint>

#include "common/video_region/format.h"

namespace video_region {

// The slot for the next frame: the first of latest + 1, + 2, + 3 (mod 4) that the reader has not
// pinned; pins count only when `pinMaskTimeMs` is at least 1 and at most 200 ms before nowMs. When
// all three are pinned, latest + 1. The latest slot is never chosen.
int chooseWriteSlot(VideoShmHeader& header, int64_t nowMs);

// One plane of the source frame: its top row and the distance in bytes from one row to the next.
struct SourcePlane {
  const uint8_t* data = nullptr;
  uint64_t bytesPerRow = 0;
};

// A frame ready to copy. The caller has checked that the planes hold the rows the layout needs:
// BGRA: `image` holds height rows of at least 4 x width bytes; NV12: `image` is the luma plane
// (height rows of at least width bytes) and `chroma` the interleaved plane ((height + 1) / 2 rows
// of at least the width rounded up to even bytes).
struct SourceFrame {
  uint32_t pixelFormat = kPixelFormatBgra;  // kPixelFormatBgra or kPixelFormatNv12
  uint32_t colorFlags = 0;                  // NV12 only
  uint64_t width = 0;
  uint64_t height = 0;
  SourcePlane image;
  SourcePlane chroma;
};

// Copies the frame into a free slot and publishes it under the given source mode. False, with
// the header untouched, when the frame is empty or larger than a slot at the padded stride.
// The caller sends the wake datagram afterwards.
bool publishFrame(uint8_t* base, const SourceFrame& frame, uint32_t sourceMode, int64_t nowMs);

// A stopping writer's reset: `sourceMode` becomes 0 only if it still holds `ownMode`
// (compare-and-swap). True when it was reset, which calls for one wake datagram.
bool resetSourceMode(VideoShmHeader& header, uint32_t ownMode);

}  // namespace video_region
