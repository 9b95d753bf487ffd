// The player's side of the region: acquiring and pinning frames, validation, releases, status.
#include <gtest/gtest.h>

#include "common/video_region/region.h"
#include "testing/test_support/video_shm_test_region.h"

#include <array>
#include <cstdint>
#include <optional>

namespace {

using video_region::CorvelVideoShmRegion;
using video_region::PinnedVideoFrame;
using namespace video_region_test;

// What writeSlot() stores for one slot. The defaults describe a BGRA frame, so such records need
// just the first four values; NV12 records set the format to 1 and add the chroma placement.
struct SlotRecord {
  uint64_t seq;
  uint32_t width, height, bytesPerRow;
  uint32_t pixelFormat = 0, colorFlags = 0, uvOffset = 0, uvStride = 0;
};

// A region opened by the reader under test, with its header written directly as a writer would
// leave it.
class VideoShmReader : public testing::Test {
 protected:
  // The reader maps the region first, then the raw view opens it by name. Both see the same
  // memory, so a test can write fields the reader will read and inspect what it leaves.
  void SetUp() override {
    ASSERT_NE(reader.mapIfNeeded(), nullptr);
    rawRegion.emplace(name.name());
    ASSERT_TRUE(raw().ok());
  }

  const RawRegion& raw() const { return *rawRegion; }

  // Fills in a slot without announcing it; publish() does that. The width, height and row length
  // are consecutive 32-bit fields, as are the four format fields.
  void writeSlot(int slot, const SlotRecord& r) {
    raw().set<uint64_t>(offset::slotSeq(slot), r.seq);
    raw().set<uint32_t>(offset::slotGeometry(slot), r.width);
    raw().set<uint32_t>(offset::slotGeometry(slot) + 4, r.height);
    raw().set<uint32_t>(offset::slotGeometry(slot) + 8, r.bytesPerRow);
    raw().set<uint32_t>(offset::slotFormat(slot), r.pixelFormat);
    raw().set<uint32_t>(offset::slotFormat(slot) + 4, r.colorFlags);
    raw().set<uint32_t>(offset::slotFormat(slot) + 8, r.uvOffset);
    raw().set<uint32_t>(offset::slotFormat(slot) + 12, r.uvStride);
  }

  // Makes a slot the latest, storing the sequence last. It leaves the slot's own sequence alone,
  // so a test can make the two differ. A mode of 0 stands for no source.
  void publish(int slot, uint64_t seq, uint32_t mode = 3) {
    raw().set<uint32_t>(offset::latestSlot, uint32_t(slot));
    raw().set<uint32_t>(offset::sourceMode, mode);
    raw().set<uint64_t>(offset::publishSeq, seq);
  }

  // Four BGRA frames in slots 0..3 with the given sequences; `latest` is published.
  void fillSlots(const uint64_t (&seqs)[4], int latest) {
    // A row of 64 BGRA pixels is 256 bytes, the smallest stride accepted for that width.
    for (int slot = 0; slot < 4; ++slot) writeSlot(slot, {seqs[slot], 64, 32, 256});
    publish(latest, seqs[latest]);
  }

  // One bit per slot, however many pins the slot has: a pinned slot 3 gives 1 << 3 = 8.
  uint32_t pinMask() const { return raw().u32(offset::readerPinMask); }

  // Declared first, so the name is ready before the reader is constructed and goes away after both
  // the reader and the raw view.
  ScopedRegionName name;
  CorvelVideoShmRegion reader;
  std::optional<RawRegion> rawRegion;
};

TEST(VideoShmReaderUnmapped, NoRegionGivesNoFrameAndTheDefaultStatus) {
  ::unsetenv("CORVEL_VIDEO_SHM_PATH");
  CorvelVideoShmRegion reader;
  // Force is on, so the missing region, not an already seen sequence, has to be the reason for
  // getting no frame.
  EXPECT_EQ(reader.pinLatestFrame(0, true, false), std::nullopt);
  const video_region::VideoRegionStatus status = reader.readStatus();
  EXPECT_EQ(status.sourceMode, 0u);
  EXPECT_EQ(status.publishSeq, 0u);
  EXPECT_EQ(status.requestedSharpness, 1u);
  // With nothing mapped, these calls must simply return.
  reader.setRequestedSharpness(2);
  reader.releaseAllSlots();
}

TEST_F(VideoShmReader, MissingMagicOrSourceGivesNoFrame) {
  fillSlots({1, 2, 3, 4}, 3);
  // Shows that the region is usable before it is spoiled. The returned frame is a temporary, so
  // its pin ends with this statement and the mask check at the end can expect 0.
  ASSERT_TRUE(reader.pinLatestFrame(0, false, false).has_value());

  // Without the magic the header is not believed at all: the status falls back to its defaults
  // although a sequence of 4 is still stored.
  raw().set<uint32_t>(offset::magic, 0);
  EXPECT_EQ(reader.pinLatestFrame(0, false, false), std::nullopt);
  EXPECT_EQ(reader.readStatus().requestedSharpness, 1u);
  EXPECT_EQ(reader.readStatus().publishSeq, 0u);
  // Restores the header, so the next refusal can come from the source mode alone.
  raw().set<uint32_t>(offset::magic, 0x5456564D);

  publish(3, 4, 0);  // a writer that stopped
  EXPECT_EQ(reader.pinLatestFrame(0, false, false), std::nullopt);
  EXPECT_EQ(pinMask(), 0u);
}

TEST_F(VideoShmReader, ReturnsTheLatestFrameWithItsRecordAndOnePin) {
  // Odd sizes and a padded stride give width, height and row length different values, so swapped
  // fields would be noticed. Chroma starts right after the 1920 * 1081 luma bytes.
  writeSlot(2, {7, 1917, 1081, 1920, 1, 3, 1920 * 1081, 1920});
  publish(2, 7);
  raw().set<int64_t>(offset::publishTimeMs, 1234);
  raw().set<uint32_t>(offset::requestedSharpness, 2);

  const std::optional<PinnedVideoFrame> frame = reader.pinLatestFrame(0, false, false);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ((*frame)->seq, 7u);
  EXPECT_EQ((*frame)->slot, 2);
  EXPECT_EQ((*frame)->sourceMode, 3u);
  EXPECT_EQ((*frame)->requestedSharpness, 2u);
  EXPECT_EQ((*frame)->pixelFormat, 1u);
  EXPECT_EQ((*frame)->colorFlags, 3u);
  EXPECT_EQ((*frame)->width, 1917);
  EXPECT_EQ((*frame)->height, 1081);
  EXPECT_EQ((*frame)->bytesPerRow, 1920);
  EXPECT_EQ((*frame)->uvOffset, 1920 * 1081);
  EXPECT_EQ((*frame)->uvStride, 1920);
  EXPECT_EQ((*frame)->publishTimeMs, 1234);
  // The offset counts from the start of the region, so adding it to the mapping's base must give
  // the slot's address.
  EXPECT_EQ((*frame)->slotOffset, int64_t(kFirstSlot + 2 * kSlotBytes));
  EXPECT_EQ((*frame)->slotAddress, reader.mapIfNeeded() + (*frame)->slotOffset);
}

TEST_F(VideoShmReader, SameSequenceOnlyWithForceAndEachForceAddsAPin) {
  fillSlots({1, 2, 3, 4}, 3);
  EXPECT_EQ(reader.pinLatestFrame(4, false, false), std::nullopt);
  EXPECT_EQ(pinMask(), 0u);
  // Two forced calls put two pins on slot 3, which the mask still shows as a single bit.
  std::optional<PinnedVideoFrame> first = reader.pinLatestFrame(4, true, false);
  std::optional<PinnedVideoFrame> second = reader.pinLatestFrame(4, true, true);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(pinMask(), 1u << 3);
  first->release();
  // If a repeated release counted again, it would use up the second pin and free the slot while
  // that frame is still in use.
  first->release();  // a pin ends once
  EXPECT_EQ(pinMask(), 1u << 3) << "the second pin still holds";
  second.reset();
  EXPECT_EQ(pinMask(), 0u);
}

// In ordered mode the reader returns the smallest sequence above lastSeq: after 10, the slots 11,
// 12, 13 and 9 give 11. The latest frame is taken instead when forced, at the start, or when too
// far behind.
TEST_F(VideoShmReader, OrderedModeHandsOutMissedFramesInSequence) {
  struct Case {
    uint64_t seqs[4];
    int latest;
    uint64_t lastSeq;
    bool ordered, force;
    uint64_t expected;
  } cases[] = {
      {{11, 12, 13, 9}, 2, 10, true, false, 11},
      {{11, 12, 13, 9}, 2, 11, true, false, 12},
      {{11, 12, 13, 9}, 2, 12, true, false, 13},
      {{11, 12, 13, 9}, 2, 10, false, false, 13},  // not asked for
      {{11, 12, 13, 9}, 2, 10, true, true, 13},    // a redraw takes the latest
      {{11, 12, 13, 9}, 2, 0, true, false, 13},    // nothing shown yet
      {{12, 11, 15, 14}, 2, 10, true, false, 15},  // five behind: the latest
      {{14, 13, 12, 15}, 3, 12, true, false, 13},  // the smallest newer one, wherever it is
      {{9, 8, 13, 7}, 2, 10, true, false, 13},     // the missed frames are gone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "lastSeq " << c.lastSeq << " ordered " << c.ordered << " force "
                                    << c.force);
    fillSlots(c.seqs, c.latest);
    // The frame lives for one round, so its pin has ended before the next case rewrites the slots,
    // and the mask below holds exactly one bit.
    const std::optional<PinnedVideoFrame> frame = reader.pinLatestFrame(c.lastSeq, c.force, c.ordered);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ((*frame)->seq, c.expected);
    // The slot must be the one carrying the expected sequence, not merely the latest slot under
    // another number.
    EXPECT_EQ(c.seqs[(*frame)->slot], c.expected);
    EXPECT_EQ(pinMask(), 1u << (*frame)->slot);
  }
}

TEST_F(VideoShmReader, SlotHeldByAWriterThroughEveryAttemptGivesNoFrameAndNoPin) {
  fillSlots({1, 2, 3, 4}, 3);
  // Marks the latest slot as being written for the whole call, so retrying cannot help.
  raw().set<int32_t>(offset::writingSlot, 3);
  const int64_t before = video_region::wallClockMs();
  EXPECT_EQ(reader.pinLatestFrame(0, false, false), std::nullopt);
  EXPECT_EQ(pinMask(), 0u);
  // The mask time was refreshed even though no frame came back, so the writer sees a current mask.
  EXPECT_GE(raw().i64(offset::pinMaskTimeMs), before);

  // An ordered pick of a slot being written fails the same way.
  raw().set<int32_t>(offset::writingSlot, 1);
  // After 5 the next frame is 6, in slot 1, which is being written. The reader returns nothing
  // rather than skipping to 7, so the order is kept.
  fillSlots({5, 6, 7, 4}, 2);
  EXPECT_EQ(reader.pinLatestFrame(5, false, true), std::nullopt);
  // -1 means that no slot is being written, and the same request now succeeds.
  raw().set<int32_t>(offset::writingSlot, -1);
  const std::optional<PinnedVideoFrame> frame = reader.pinLatestFrame(5, false, true);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ((*frame)->seq, 6u);
}

TEST_F(VideoShmReader, LatestFrameIsNamedByItsSlotsOwnSequence) {
  // A writer published again between the reads of the sequence and the latest slot.
  writeSlot(1, {6, 64, 32, 256});
  // The header says 5 while slot 1 already holds 6. The frame must be labelled with the slot's
  // number, since that describes the pixels it refers to.
  publish(1, 5);
  const std::optional<PinnedVideoFrame> frame = reader.pinLatestFrame(0, false, false);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ((*frame)->seq, 6u);
}

// A slot holds 33,177,600 bytes, which is 3840 * 2160 * 4. Each plane has to fit inside it, with
// rows long enough for the width, and NV12 chroma must start after the luma plane.
TEST_F(VideoShmReader, GeometryIsValidatedInSixtyFourBits) {
  constexpr uint32_t kNv12 = 1;
  // In 32 bits some of these sizes would wrap and look small: 0xFFFFFFC0 + 64 becomes 0, as does
  // 65536 rows of 0x40000000 bytes. For an odd width of 1917, chroma needs 959 pairs, so 1918
  // bytes per row pass and 1917 do not.
  struct Case {
    const char* what;
    SlotRecord slot;
    bool accepted;
  } cases[] = {
      {"1080p NV12", {1, 1920, 1080, 1920, kNv12, 0, 1920 * 1080, 1920}, true},
      {"odd NV12, chroma row of 1918", {1, 1917, 1081, 1920, kNv12, 0, 1920 * 1081, 1918}, true},
      {"odd NV12, chroma stride short of the even width",
       {1, 1917, 1081, 1920, kNv12, 0, 1920 * 1081, 1917},
       false},
      {"luma stride below width", {1, 1920, 1080, 1919, kNv12, 0, 1920 * 1080, 1920}, false},
      {"chroma inside the luma plane", {1, 1920, 1080, 1920, kNv12, 0, 1920 * 1080 - 1, 1920}, false},
      {"chroma ends exactly at the slot end", {1, 64, 2, 64, kNv12, 0, 33'177'600 - 64, 64}, true},
      {"chroma one byte past the slot", {1, 64, 2, 64, kNv12, 0, 33'177'601 - 64, 64}, false},
      {"chroma offset overflowing 32-bit sums", {1, 64, 2, 64, kNv12, 0, 0xFFFFFFC0u, 64}, false},
      {"huge chroma stride", {1, 64, 4000, 64, kNv12, 0, 256000, 0xFFFFFFFFu}, false},
      {"4K BGRA", {1, 3840, 2160, 15360}, true},
      {"BGRA stride below 4 x width", {1, 100, 10, 399}, false},
      {"BGRA larger than a slot", {1, 3840, 2161, 15360}, false},
      {"BGRA with a 32-bit-overflowing size", {1, 65536, 65536, 0x40000000u}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeSlot(1, c.slot);
    publish(1, 1);
    std::optional<PinnedVideoFrame> frame = reader.pinLatestFrame(0, false, false);
    EXPECT_EQ(frame.has_value(), c.accepted);
    if (frame) {
      EXPECT_EQ(pinMask(), 1u << 1);
    }
    // An accepted frame gives up its pin here; for a refused one there is nothing to reset, so the
    // mask must be clear already.
    frame.reset();
    EXPECT_EQ(pinMask(), 0u);  // a refused frame's pin is ended at once
  }
}

// A slot with a zero dimension, or a row shorter than its width in bytes, is described by the
// header's latest geometry instead. A stride equal to the width is usable, as the NV12 case shows.
TEST_F(VideoShmReader, UnusableSlotGeometryFallsBackToTheLatestGeometry) {
  constexpr uint32_t kNv12 = 1;
  struct Case {
    const char* what;
    SlotRecord slot;
    // For BGRA 320 pixels wide a row needs 1280 bytes, so a fallback of 1279 is refused just as a
    // slot's own geometry would be.
    uint32_t latest[3];  // width, height, bytes per row
    std::optional<std::array<int64_t, 3>> expected;
  } cases[] = {
      {"all zero", {1, 0, 0, 0}, {320, 240, 1280}, {{320, 240, 1280}}},
      {"width 0", {1, 0, 32, 256}, {320, 240, 1280}, {{320, 240, 1280}}},
      {"height 0", {1, 64, 0, 256}, {320, 240, 1280}, {{320, 240, 1280}}},
      {"bytes per row below width", {1, 64, 32, 63}, {320, 240, 1280}, {{320, 240, 1280}}},
      {"NV12 bytes per row equal to width: its own",
       {1, 64, 32, 64, kNv12, 0, 64 * 32, 64},
       {320, 240, 1280},
       {{64, 32, 64}}},
      // The fallback is validated like any slot geometry.
      {"fallback too short a row", {1, 64, 32, 63}, {320, 240, 1279}, std::nullopt},
      {"fallback empty", {1, 0, 0, 0}, {0, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeSlot(0, c.slot);
    raw().set<uint32_t>(offset::latestWidth, c.latest[0]);
    raw().set<uint32_t>(offset::latestHeight, c.latest[1]);
    raw().set<uint32_t>(offset::latestBytesPerRow, c.latest[2]);
    publish(0, 1);
    std::optional<PinnedVideoFrame> frame = reader.pinLatestFrame(0, false, false);
    // Fatal, because the comparison below reads c.expected whenever a frame was returned.
    ASSERT_EQ(frame.has_value(), c.expected.has_value());
    if (frame) {
      EXPECT_EQ((std::array<int64_t, 3>{(*frame)->width, (*frame)->height, (*frame)->bytesPerRow}),
                *c.expected);
    }
    frame.reset();
    EXPECT_EQ(pinMask(), 0u);
  }
}

TEST_F(VideoShmReader, APinnedFrameGoingOutOfScopeFreesItsSlotForTheWriter) {
  fillSlots({1, 2, 3, 4}, 3);
  // A second instance on the same region plays the writer, so it learns of the reader's pin
  // through the shared mask.
  CorvelVideoShmRegion writer;
  std::vector<uint8_t> pixels(64 * 4 * 4, 0xAB);
  const video_region::BgraPixels image{pixels.data(), 64, 4, 256};
  {
    const std::optional<PinnedVideoFrame> frame = reader.pinLatestFrame(0, false, false);
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ((*frame)->slot, 3);
    // Slot 3 is pinned, so three frames go to slots 0, 1 and 2, and the latest slot ends at 2.
    for (int i = 0; i < 3; ++i) writer.publishBgra(image, 3);
    ASSERT_EQ(raw().u32(offset::latestSlot), 2u);
    EXPECT_EQ(pinMask(), 1u << 3);
  }
  EXPECT_EQ(pinMask(), 0u);
  // With the pin gone, the fourth frame can take slot 3.
  writer.publishBgra(image, 3);
  EXPECT_EQ(raw().u32(offset::latestSlot), 3u) << "the slot the pin held is written again";
}

TEST_F(VideoShmReader, MovingAPinHandsItOverAndAssigningOverOneEndsIt) {
  fillSlots({1, 2, 3, 4}, 3);
  std::optional<PinnedVideoFrame> held = reader.pinLatestFrame(0, false, false);
  ASSERT_TRUE(held.has_value());
  // The pin passes to the new object. The optional still contains the moved-from value, so
  // resetting it runs a destructor that must not release anything.
  PinnedVideoFrame moved = std::move(*held);
  held.reset();  // the moved-from value ends nothing
  EXPECT_EQ(pinMask(), 1u << 3);
  EXPECT_TRUE(moved.holdsPin());
  EXPECT_EQ(moved->seq, 4u);
  // Assigning an empty frame has to end the pin already held, otherwise slot 3 would stay blocked.
  moved = PinnedVideoFrame();
  EXPECT_EQ(pinMask(), 0u);
}

TEST_F(VideoShmReader, ReleaseRules) {
  fillSlots({1, 2, 3, 4}, 3);
  std::optional<PinnedVideoFrame> first = reader.pinLatestFrame(0, false, false);
  ASSERT_TRUE(first.has_value());
  // Sequence 4 has been seen and nothing newer exists, so ordered mode returns nothing and adds no
  // pin.
  EXPECT_EQ(reader.pinLatestFrame(4, false, true), std::nullopt);
  std::optional<PinnedVideoFrame> second = reader.pinLatestFrame(4, true, false);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(pinMask(), 1u << 3);
  // Drops both pins at once and sets the mask time to 0, while first and second still exist as
  // objects.
  reader.releaseAllSlots();
  EXPECT_EQ(pinMask(), 0u);
  EXPECT_EQ(raw().i64(offset::pinMaskTimeMs), 0);
  first.reset();  // after releasing all, a late release finds a count of 0: it stays 0
  EXPECT_EQ(pinMask(), 0u);
  EXPECT_GT(raw().i64(offset::pinMaskTimeMs), 0) << "the mask time is refreshed";

  // A record made by hand pins nothing and ends nothing.
  std::optional<PinnedVideoFrame> third = reader.pinLatestFrame(4, true, false);
  { const PinnedVideoFrame byHand(**third); }
  // The record copied from the third frame has gone out of scope by now, yet that frame's own pin
  // must still stand.
  EXPECT_EQ(pinMask(), 1u << 3);
}

TEST_F(VideoShmReader, PinsOutliveTheInstanceOnlyUntilItGoes) {
  fillSlots({1, 2, 3, 4}, 3);
  // Declared outside the block so that the frame outlives the instance that pinned it.
  std::optional<PinnedVideoFrame> late;
  {
    CorvelVideoShmRegion second;
    late = second.pinLatestFrame(0, false, false);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(pinMask(), 1u << 3);
  }
  // Destroying the instance ends its pins, even though the frame object is still alive.
  EXPECT_EQ(pinMask(), 0u);
  EXPECT_EQ(raw().u32(offset::sourceMode), 3u);  // going away does not touch the source
  // A marker value: any later write of the mask time would replace it.
  raw().set<int64_t>(offset::pinMaskTimeMs, 1);
  late.reset();  // a pin ending after its instance finds no mapping and writes nothing
  EXPECT_EQ(raw().i64(offset::pinMaskTimeMs), 1);
}

// Levels are limited to 0..2 before being stored, so 5 becomes 2 and negative values, down to
// INT64_MIN, become 0.
TEST_F(VideoShmReader, SharpnessIsClampedAndReported) {
  struct Case {
    int64_t level;
    uint32_t stored;
  } cases[] = {{5, 2}, {-1, 0}, {1, 1}, {2, 2}, {0, 0}, {INT64_MIN, 0}};
  fillSlots({1, 2, 3, 4}, 3);
  for (const Case& c : cases) {
    reader.setRequestedSharpness(c.level);
    EXPECT_EQ(raw().u32(offset::requestedSharpness), c.stored) << c.level;
    EXPECT_EQ(reader.readStatus().requestedSharpness, c.stored);
  }
  // Setting the sharpness must leave the source mode and the published sequence as they were.
  const video_region::VideoRegionStatus status = reader.readStatus();
  EXPECT_EQ(status.sourceMode, 3u);
  EXPECT_EQ(status.publishSeq, 4u);
}

TEST_F(VideoShmReader, WriterSkipsTheSlotTheReaderHolds) {
  CorvelVideoShmRegion writer;
  std::vector<uint8_t> pixels(64 * 4 * 4, 0xAB);
  const video_region::BgraPixels image{pixels.data(), 64, 4, 256};
  writer.publishBgra(image, 1);
  writer.publishBgra(image, 1);
  // Pins the second of the two frames, which is the latest at this point.
  const std::optional<PinnedVideoFrame> held = reader.pinLatestFrame(0, false, false);
  ASSERT_TRUE(held.has_value());
  // Three more frames: none may land in the held slot, even when it stops being the latest.
  for (int i = 0; i < 3; ++i) {
    // The held slot must be passed over in each round, including the later ones, when another slot
    // has become the latest.
    writer.publishBgra(image, 1);
    EXPECT_NE(int(raw().u32(offset::latestSlot)), (*held)->slot);
  }
  // An unchanged sequence in the held slot confirms that no frame was published into it while the
  // pin stood.
  EXPECT_EQ(raw().u64(offset::slotSeq((*held)->slot)), (*held)->seq);
}

}  // namespace
