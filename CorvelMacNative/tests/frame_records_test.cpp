// The binary records of the capture streams, byte for byte: whole frames, regions, the unchanged
// answer and the empty one, and which pixel changes the region's change test sees.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "CorvelMacNative/capture/frame_records.h"
#include "little_endian.h"
#include "stdout_capture.h"

namespace {

using capture::RoiFractions;
using capture::RoiGeometry;

// A frame whose pixel (x, y) reads x, y, x + y, 255 (low bytes), with `padding` bytes of 0xEE
// after each row.
std::shared_ptr<platform::PixelBuffer> patternFrame(int width, int height, std::size_t padding = 0) {
  auto frame = platform::PixelBuffer::make(width, height, 4 * static_cast<std::size_t>(width) + padding);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = frame->mutableBaseAddress() + static_cast<std::size_t>(y) * frame->bytesPerRow();
    for (int x = 0; x < width; ++x) {
      const std::uint8_t pixel[4] = {std::uint8_t(x), std::uint8_t(y), std::uint8_t(x + y), 255};
      std::memcpy(row + 4 * x, pixel, 4);
    }
    std::memset(row + 4 * width, 0xEE, padding);
  }
  return frame;
}

std::string pixelsOf(const platform::PixelBuffer& frame, const RoiGeometry& region) {
  std::string bytes;
  for (std::int64_t y = region.roiY; y < region.roiY + region.roiH; ++y) {
    bytes.append(
        reinterpret_cast<const char*>(frame.baseAddress() + y * frame.bytesPerRow() + 4 * region.roiX),
        static_cast<std::size_t>(4 * region.roiW));
  }
  return bytes;
}

const std::string kEmpty(4, '\0');

TEST(FrameRecord, HoldsTheWholeFrameWithoutRowPadding) {
  for (std::size_t padding : {std::size_t{0}, std::size_t{12}}) {
    const auto frame = patternFrame(5, 3, padding);
    std::vector<std::uint8_t> buffer;
    StdoutCapture out;
    ASSERT_TRUE(capture::writeFrameRecord(*frame, 0x0102030405060708ULL, buffer));
    const std::string record = out.take();
    ASSERT_EQ(record.size(), 24u + 60u) << padding;
    EXPECT_EQ(u32(record, 0), 60u);
    EXPECT_EQ(u32(record, 4), 5u);
    EXPECT_EQ(u32(record, 8), 3u);
    EXPECT_EQ(u32(record, 12), 20u);
    EXPECT_EQ(u64(record, 16), 0x0102030405060708ULL);
    EXPECT_EQ(record.substr(24), pixelsOf(*frame, {0, 0, 5, 3, 5, 3})) << padding;
  }
}

TEST(FrameRecord, AFrameWithoutPixelsIsEmpty) {
  std::vector<std::uint8_t> buffer;
  StdoutCapture out;
  EXPECT_TRUE(capture::writeFrameRecord(*platform::PixelBuffer::withoutMemory(4, 4, 16), 1, buffer));
  EXPECT_EQ(out.take(), kEmpty);
}

TEST(FrameRecord, TheBufferIsReusedAndNeverShrunk) {
  // Padded rows are gathered in the buffer (unpadded ones are written from the frame itself).
  std::vector<std::uint8_t> buffer;
  StdoutCapture out;
  ASSERT_TRUE(capture::writeFrameRecord(*patternFrame(8, 8, 4), 1, buffer));
  const std::size_t grown = buffer.size();
  ASSERT_TRUE(capture::writeFrameRecord(*patternFrame(2, 2, 4), 2, buffer));
  EXPECT_EQ(buffer.size(), grown);
  // The second record is exactly its own size: nothing of the first follows it.
  EXPECT_EQ(out.take().size(), (24u + 256u) + (24u + 16u));
}

TEST(RoiGeometry, StaysInsideTheFrameAndTakesDefaultsForUnusableFractions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    RoiFractions fractions;
    RoiGeometry expected;
  };
  // A 100 x 50 frame; the default region is (12, 38, 76, 9).
  const Case cases[] = {
      {{}, {12, 38, 76, 9, 100, 50}},
      {{-1, 0, 0.5, 0.5}, {0, 0, 50, 25, 100, 50}},
      {{2, 0, 0.5, 0.5}, {92, 0, 8, 25, 100, 50}},
      {{0, 0, 0, 0}, {0, 0, 8, 8, 100, 50}},
      {{0.5, 0.5, 1, 1}, {50, 25, 50, 25, 100, 50}},
      {{0.999, 0.999, 0.01, 0.01}, {92, 42, 8, 8, 100, 50}},
      {{nan, nan, nan, nan}, {12, 38, 76, 9, 100, 50}},
      {{inf, -inf, inf, -inf}, {12, 38, 76, 9, 100, 50}},
      {{1e300, -1e300, 1e300, 1e18}, {12, 38, 76, 9, 100, 50}},
      // Products just inside the 64-bit range are kept (and clamped).
      {{1e16, -1e16, 1e16, 1e16}, {92, 0, 8, 50, 100, 50}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capture::roiGeometry(100, 50, c.fractions), c.expected)
        << c.fractions.x << " " << c.fractions.y << " " << c.fractions.w << " " << c.fractions.h;
  }
}

struct RoiState {
  std::uint64_t lastHash = 0;
  std::optional<RoiGeometry> lastGeometry;
  std::vector<std::uint8_t> buffer;

  std::string write(const platform::PixelBuffer& frame, std::uint64_t seq, bool allowUnchanged,
                    const RoiFractions& fractions) {
    StdoutCapture out;
    EXPECT_TRUE(
        capture::writeRoiFrameRecord(frame, seq, allowUnchanged, lastHash, lastGeometry, buffer, fractions));
    return out.take();
  }
};

TEST(RoiFrameRecord, HoldsTheRegionAndItsPlaceInTheFrame) {
  const auto frame = patternFrame(40, 20, 8);
  RoiState state;
  const std::string record = state.write(*frame, 9, false, {0.25, 0.5, 0.5, 0.5});
  const RoiGeometry region{10, 10, 20, 10, 40, 20};
  ASSERT_EQ(record.size(), 40u + 800u);
  const std::uint32_t header[] = {800, 20, 10, 80};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(u32(record, 4 * i), header[i]);
  EXPECT_EQ(u64(record, 16), 9u);
  const std::uint32_t place[] = {10, 10, 40, 20};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(u32(record, 24 + 4 * i), place[i]);
  EXPECT_EQ(record.substr(40), pixelsOf(*frame, region));
  EXPECT_EQ(state.lastGeometry, region);
}

TEST(RoiFrameRecord, AnUnchangedRegionAnswersTwelveBytesOnlyWhenAllowed) {
  const auto frame = patternFrame(64, 32);
  const RoiFractions fractions{0.25, 0.25, 0.5, 0.5};
  RoiState state;
  // since 0 never gets the unchanged answer.
  EXPECT_EQ(state.write(*frame, 1, false, fractions).size(), 40u + 32 * 16 * 4);
  EXPECT_EQ(state.write(*frame, 1, false, fractions).size(), 40u + 32 * 16 * 4);
  const std::string unchanged = state.write(*frame, 5, true, fractions);
  ASSERT_EQ(unchanged.size(), 12u);
  EXPECT_EQ(u32(unchanged, 0), 0xFFFFFFFFu);
  EXPECT_EQ(u64(unchanged, 4), 5u);
  // Another region is a new record, and the one after it compares with that one.
  EXPECT_EQ(state.write(*frame, 6, true, {0, 0, 0.5, 0.5}).size(), 40u + 32 * 16 * 4);
  EXPECT_EQ(state.write(*frame, 7, true, fractions).size(), 40u + 32 * 16 * 4);
}

TEST(RoiFrameRecord, FramesBelowSixteenPixelsAnswerEmpty) {
  RoiState state;
  EXPECT_EQ(state.write(*patternFrame(15, 40), 1, false, {}), kEmpty);
  EXPECT_EQ(state.write(*patternFrame(40, 15), 1, false, {}), kEmpty);
  EXPECT_EQ(state.write(*platform::PixelBuffer::withoutMemory(40, 40, 160), 1, false, {}), kEmpty);
  EXPECT_FALSE(state.lastGeometry);
}

// A 64 x 121 frame and the region x 0, y 0, 9 wide (4k + 1), 121 high: every second row is
// sampled, and in a row the pixels 0, 1, 4, 5 and the lone last one (8).
TEST(RoiFrameRecord, OnlyChangesAtSampledPlacesCountAsChanges) {
  const RoiFractions fractions{0, 0, 9.0 / 64, 1};
  struct Case {
    int x, y;
    bool seen;
  };
  const Case cases[] = {{0, 0, true},  {8, 0, true},  {0, 120, true}, {5, 2, true},
                        {2, 0, false}, {0, 1, false}, {7, 4, false},  {9, 0, false}};
  for (const Case& c : cases) {
    const auto frame = patternFrame(64, 121);
    RoiState state;
    ASSERT_EQ(state.write(*frame, 1, false, fractions).size(), 40u + 9 * 121 * 4);
    frame->mutableBaseAddress()[c.y * frame->bytesPerRow() + 4 * c.x] ^= 0x80;
    const std::string answer = state.write(*frame, 2, true, fractions);
    EXPECT_EQ(answer.size(), c.seen ? 40u + 9 * 121 * 4 : 12u) << c.x << "," << c.y;
  }
}

TEST(RoiFrameRecord, AResizedFrameGivesAFullRecordEvenWithTheSameHash) {
  // The minimum region at the top left: same pixels, same hash, another frame width.
  RoiState state;
  ASSERT_EQ(state.write(*patternFrame(32, 32), 1, false, {0, 0, 0, 0}).size(), 40u + 256u);
  const std::uint64_t hash = state.lastHash;
  const std::string answer = state.write(*patternFrame(48, 32), 2, true, {0, 0, 0, 0});
  ASSERT_EQ(answer.size(), 40u + 256u);
  EXPECT_EQ(state.lastHash, hash);
  EXPECT_EQ(u32(answer, 32), 48u);
}

TEST(SampledRegionHash, IsFnv1aOverTheSampledWordsAndNeverZero) {
  // One row of five pixels: the word of pixels 0-1, then pixel 4 alone.
  std::uint8_t row[20];
  for (int i = 0; i < 20; ++i) row[i] = static_cast<std::uint8_t>(i + 1);
  std::uint64_t expected = 0xcbf29ce484222325ULL;
  std::uint64_t word = 0;
  std::memcpy(&word, row, 8);
  expected = (expected ^ word) * 0x100000001b3ULL;
  std::uint32_t last = 0;
  std::memcpy(&last, row + 16, 4);
  expected = (expected ^ last) * 0x100000001b3ULL;
  EXPECT_EQ(capture::sampledRegionHash(row, sizeof row, {0, 0, 5, 1, 5, 1}), expected);
  // Zero pixels keep the hash at its start value, never 0.
  const std::uint8_t zeros[64] = {};
  EXPECT_NE(capture::sampledRegionHash(zeros, 64, {0, 0, 16, 1, 16, 1}), 0u);
}

}  // namespace
