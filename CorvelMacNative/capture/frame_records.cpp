/*
 * Turns captured frames into the binary records of the capture streams and writes them to standard
 * output. A whole frame goes out directly when its rows are unpadded and is otherwise gathered row
 * by row in the caller's buffer. A region request is first turned into pixels by roiGeometry, then
 * hashed, and the hash and geometry decide between a short "unchanged" record and the region's
 * pixels. The last hash and geometry belong to the caller and must be handed back on the next call
 * for that comparison to work. Frames that cannot be recorded are answered with an empty record.
 */
#include "CorvelMacNative/capture/frame_records.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "CorvelMacNative/shared/standard_streams.h"

namespace capture {

namespace {

constexpr std::int64_t kMaxField = std::numeric_limits<std::int32_t>::max();

// Shifting the value puts the lowest byte first on any machine: 0x01020304 is stored as 04 03 02
// 01.
void putU32(std::uint8_t* to, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) to[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Keeps the low 32 bits, so a value has to fit the signed field before it gets here.
void putI32(std::uint8_t* to, std::int64_t value) { putU32(to, static_cast<std::uint32_t>(value)); }

void putU64(std::uint8_t* to, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) to[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Little-endian words from memory; one load each on little-endian machines.
std::uint64_t readU64(const std::uint8_t* from) {
  std::uint64_t value;
  // Copied rather than read through a cast pointer, because a region may start at any pixel and
  // its address need not be a multiple of 8.
  std::memcpy(&value, from, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  return value;
}

std::uint32_t readU32(const std::uint8_t* from) {
  std::uint32_t value;
  std::memcpy(&value, from, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  return value;
}

// Grows the record buffer to `size` bytes when needed (never shrinks it); false when the memory
// cannot be had.
bool reserve(std::vector<std::uint8_t>& buffer, std::size_t size) {
  // A buffer left larger by an earlier record keeps its old bytes past the new one, so the writers
  // pass the computed record length and not the buffer's size.
  if (buffer.size() >= size) return true;
  try {
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// trunc(fraction x size) toward zero, or the default's when the fraction is not finite or the
// product leaves the signed 64-bit range.
std::int64_t scaled(double fraction, double fallback, std::int64_t size) {
  // 2^63 as a double; every product below it in magnitude converts exactly after truncation.
  constexpr double limit = 9223372036854775808.0;
  const double product = fraction * static_cast<double>(size);
  // Converting a double outside the 64-bit range to an integer is undefined, so the range is
  // checked before the cast. For 0.12 of 1920 the product 230.4 gives 230.
  if (std::isfinite(fraction) && std::isfinite(product) && product > -limit && product < limit) {
    return static_cast<std::int64_t>(product);
  }
  return static_cast<std::int64_t>(fallback * static_cast<double>(size));
}

}  // namespace

RoiGeometry roiGeometry(std::int64_t W, std::int64_t H, const RoiFractions& f) {
  const RoiFractions defaults;
  RoiGeometry g;
  g.frameWidth = W;
  g.frameHeight = H;
  // The corner is settled first and leaves at least 8 pixels to the right and below; the size is
  // then cut to what remains. With the defaults a 1920 x 1080 frame gives x 230, y 820, w 1459, h
  // 205. With x = 1.0 the corner becomes 1912 and the width 8.
  g.roiX = std::min(W - 8, std::max<std::int64_t>(0, scaled(f.x, defaults.x, W)));
  g.roiY = std::min(H - 8, std::max<std::int64_t>(0, scaled(f.y, defaults.y, H)));
  g.roiW = std::min(W - g.roiX, std::max<std::int64_t>(8, scaled(f.w, defaults.w, W)));
  g.roiH = std::min(H - g.roiY, std::max<std::int64_t>(8, scaled(f.h, defaults.h, H)));
  return g;
}

std::uint64_t sampledRegionHash(const std::uint8_t* base, std::size_t bytesPerRow,
                                const RoiGeometry& region) {
  constexpr std::uint64_t prime = 0x100000001b3ULL;
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Taller regions skip every second row to halve the reading: 120 rows are all sampled, 205 rows
  // give 103.
  const std::int64_t step = region.roiH <= 120 ? 1 : 2;
  const std::size_t rowLen = static_cast<std::size_t>(region.roiW) * 4;
  for (std::int64_t r = 0; r < region.roiH; r += step) {
    const std::uint8_t* rowStart = base + static_cast<std::size_t>(region.roiY + r) * bytesPerRow +
                                   static_cast<std::size_t>(region.roiX) * 4;
    std::size_t offset = 0;
    // Reads 8 bytes of every 16, that is two pixels, then skips two. A row of 9 pixels has 36
    // bytes: offsets 0 and 16 are read here, and the loop stops at 32, where the last 4 bytes are
    // left for the line below.
    for (; offset + 8 <= rowLen; offset += 16) hash = (hash ^ readU64(rowStart + offset)) * prime;
    if (offset + 4 <= rowLen) hash = (hash ^ readU32(rowStart + offset)) * prime;
  }
  // Raising 0 to 1 keeps 0 free as a stored hash that no region can match.
  return hash <= 1 ? 1 : hash;
}

bool writeEmptyFrameRecord() {
  const std::uint8_t record[kEmptyFrameRecordSize] = {0, 0, 0, 0};
  return shared::writeAllToStdout(record, sizeof record);
}

bool writeFrameRecord(const platform::PixelBuffer& frame, std::uint64_t seq,
                      std::vector<std::uint8_t>& recordBuffer) {
  const std::uint8_t* base = frame.baseAddress();
  const std::int64_t width = frame.width();
  const std::int64_t height = frame.height();
  if (width < 1 || height < 1 || base == nullptr) return writeEmptyFrameRecord();
  const std::int64_t rowBytes = width * 4;
  // Dividing instead of multiplying tests the payload size without forming it. The width limit
  // keeps rowBytes within the field, so the quotient is at least 1. At width 1920 a row has 7680
  // bytes and heights up to 279620 pass.
  if (width > kMaxField / 4 || height > kMaxField / rowBytes) return writeEmptyFrameRecord();
  const std::size_t payloadLength = static_cast<std::size_t>(rowBytes * height);
  std::uint8_t header[kFrameRecordHeaderSize];
  putI32(header, static_cast<std::int64_t>(payloadLength));
  putI32(header + 4, width);
  putI32(header + 8, height);
  putI32(header + 12, rowBytes);
  putU64(header + 16, seq);
  // Rows without padding are the record's pixels as they are: written from the frame itself.
  if (frame.bytesPerRow() == static_cast<std::size_t>(rowBytes))
    return shared::writeAllToStdout(header, sizeof header, base, payloadLength);
  if (!reserve(recordBuffer, kFrameRecordHeaderSize + payloadLength)) return writeEmptyFrameRecord();
  std::uint8_t* record = recordBuffer.data();
  std::memcpy(record, header, sizeof header);
  std::uint8_t* pixels = record + kFrameRecordHeaderSize;
  // Source rows advance by the frame's stride, record rows by rowBytes. With 5464 pixel bytes in a
  // stride of 5504, row 2 is read at 11008 and written at 10928.
  for (std::int64_t i = 0; i < height; ++i) {
    std::memcpy(pixels + static_cast<std::size_t>(i * rowBytes),
                base + static_cast<std::size_t>(i) * frame.bytesPerRow(), static_cast<std::size_t>(rowBytes));
  }
  return shared::writeAllToStdout(record, kFrameRecordHeaderSize + payloadLength);
}

bool writeRoiFrameRecord(const platform::PixelBuffer& frame, std::uint64_t seq, bool allowUnchanged,
                         std::uint64_t& lastRoiHash, std::optional<RoiGeometry>& lastRoiGeometry,
                         std::vector<std::uint8_t>& recordBuffer, const RoiFractions& fractions) {
  const std::uint8_t* base = frame.baseAddress();
  // roiGeometry relies on this minimum: with a side below 8 its largest corner position would be
  // negative.
  if (frame.width() < 16 || frame.height() < 16 || base == nullptr) return writeEmptyFrameRecord();
  const RoiGeometry region = roiGeometry(frame.width(), frame.height(), fractions);
  const std::uint64_t hash = sampledRegionHash(base, frame.bytesPerRow(), region);
  // The geometry is compared as well, since the hash does not cover where the region lies or how
  // large the frame is. An empty last geometry equals no region, so the first region is sent in
  // full.
  if (allowUnchanged && hash == lastRoiHash && lastRoiGeometry == region) {
    std::uint8_t record[kUnchangedRoiRecordSize];
    putU32(record, kUnchangedRoiMarker);
    putU64(record + 4, seq);
    return shared::writeAllToStdout(record, sizeof record);
  }
  // The region lies inside a frame of at most int-sized sides; its payload must fit the field.
  const std::int64_t rowBytes = region.roiW * 4;
  if (region.roiH > kMaxField / rowBytes) return writeEmptyFrameRecord();
  const std::size_t payloadLength = static_cast<std::size_t>(rowBytes * region.roiH);
  if (!reserve(recordBuffer, kRoiFrameRecordHeaderSize + payloadLength)) return writeEmptyFrameRecord();
  // Stored after the last exit that sends an empty record, so such a frame leaves the previous
  // region as the one to compare with. Moving this up would let a later frame be called unchanged
  // although its pixels were never sent.
  lastRoiHash = hash;
  lastRoiGeometry = region;
  std::uint8_t* record = recordBuffer.data();
  putI32(record, static_cast<std::int64_t>(payloadLength));
  putI32(record + 4, region.roiW);
  putI32(record + 8, region.roiH);
  putI32(record + 12, rowBytes);
  putU64(record + 16, seq);
  putI32(record + 24, region.roiX);
  putI32(record + 28, region.roiY);
  putI32(record + 32, region.frameWidth);
  putI32(record + 36, region.frameHeight);
  std::uint8_t* pixels = record + kRoiFrameRecordHeaderSize;
  for (std::int64_t i = 0; i < region.roiH; ++i) {
    std::memcpy(pixels + static_cast<std::size_t>(i * rowBytes),
                base + static_cast<std::size_t>(region.roiY + i) * frame.bytesPerRow() +
                    static_cast<std::size_t>(region.roiX) * 4,
                static_cast<std::size_t>(rowBytes));
  }
  return shared::writeAllToStdout(record, kRoiFrameRecordHeaderSize + payloadLength);
}

}  // namespace capture
