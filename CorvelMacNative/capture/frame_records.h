// The binary records of the capture streams on standard output (little-endian, no padding):
//   FrameRecord        payloadLength, width, height, bytesPerRow (signed 32-bit each), seq
//                      (unsigned 64-bit), then width x height BGRA pixels, rows unpadded;
//   RoiFrameRecord     payloadLength, roiW, roiH, roiBytesPerRow, seq, roiX, roiY, frameWidth,
//                      frameHeight, then the region's rows;
//   UnchangedRoiRecord 0xFFFFFFFF, then the seq of the frame examined;
//   EmptyFrameRecord   a 32-bit zero.
// Each record is written whole; records whose pixels need gathering (padded rows, a region) are
// assembled in the caller's reusable buffer first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "CorvelMacNative/platform/api/capture/pixel_buffer.h"

namespace capture {

inline constexpr std::size_t kFrameRecordHeaderSize = 24;
inline constexpr std::size_t kRoiFrameRecordHeaderSize = 40;
inline constexpr std::size_t kUnchangedRoiRecordSize = 12;
inline constexpr std::size_t kEmptyFrameRecordSize = 4;
inline constexpr std::uint32_t kUnchangedRoiMarker = 0xFFFFFFFF;

// The region a request asks for, in fractions of the frame; the defaults cover the usual
// subtitle band.
struct RoiFractions {
  double x = 0.12;
  double y = 0.76;
  double w = 0.76;
  double h = 0.19;
};

// A region in frame pixels and the frame it was cut from.
struct RoiGeometry {
  std::int64_t roiX = 0;
  std::int64_t roiY = 0;
  std::int64_t roiW = 0;
  std::int64_t roiH = 0;
  std::int64_t frameWidth = 0;
  std::int64_t frameHeight = 0;
  friend bool operator==(const RoiGeometry&, const RoiGeometry&) = default;
};

// The region of a W x H frame (W, H at least 16): inside the frame and at least 8 x 8 pixels.
// A fraction that is not finite, or whose product with the frame size leaves the signed 64-bit
// range, counts as its default.
RoiGeometry roiGeometry(std::int64_t frameWidth, std::int64_t frameHeight, const RoiFractions& fractions);

// FNV-1a over two of every four pixels of each sampled row (every row up to 120 rows, every
// second row beyond), plus a lone last pixel when a row ends four bytes after a 16-byte step.
// Never 0.
std::uint64_t sampledRegionHash(const std::uint8_t* base, std::size_t bytesPerRow, const RoiGeometry& region);

bool writeEmptyFrameRecord();

// The whole frame as a FrameRecord, or an EmptyFrameRecord for a frame without pixels, with a side
// below 1 or too large for the record. The result is whether the record was written whole.
bool writeFrameRecord(const platform::PixelBuffer& frame, std::uint64_t seq,
                      std::vector<std::uint8_t>& recordBuffer);

// A region of the frame as a RoiFrameRecord; an UnchangedRoiRecord when allowed and the region's
// geometry and sampled hash equal those of the last region record; an EmptyFrameRecord for a
// frame without pixels or smaller than 16 x 16. Updates the last hash and geometry when it
// writes a region record.
bool writeRoiFrameRecord(const platform::PixelBuffer& frame, std::uint64_t seq, bool allowUnchanged,
                         std::uint64_t& lastRoiHash, std::optional<RoiGeometry>& lastRoiGeometry,
                         std::vector<std::uint8_t>& recordBuffer, const RoiFractions& fractions);

}  // namespace capture
