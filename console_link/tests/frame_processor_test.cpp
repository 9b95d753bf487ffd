// Frame processor: assembly of units into access units, FEC recovery and its limits, the unit
// checks, the failed allocation, packet statistics and the stream statistics.
#include "console_link/core/stream/frame_processor.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "console_link/tests/frame_processor_fixture.h"
#include "testing/console_sim/log_capture.h"
#include "testing/test_support/video_units.h"

namespace core {
namespace {

using test::make_video_units;
using test::pattern_bytes;
using test::VideoUnits;

class FrameProcessorTest : public test::FrameProcessorFixture {
 protected:
  // Allocates from the first unit that is not skipped and puts every unit not in `lost`.
  void feed(const VideoUnits& v, const std::set<uint32_t>& lost = {}) {
    std::vector<TakionAvPacket> packets;
    for (uint32_t i = 0; i < v.k + v.m; i++) {
      if (!lost.count(i)) packets.push_back(v.packet(i));
    }
    feed_packets(packets);
  }
};

TEST_F(FrameProcessorTest, AssemblesACompleteFrameWithoutFec) {
  const auto frame = pattern_bytes(5000);
  const VideoUnits v = make_video_units(frame, 1001, 2);  // 6 source units, the last one padded
  feed(v, {v.k, v.k + 1});
  EXPECT_TRUE(frame_processor_frame_complete(&fp));
  std::vector<uint8_t> out;
  EXPECT_EQ(flush(&out), FrameProcessorFlushResult::Success);
  EXPECT_EQ(out, frame);
  EXPECT_FALSE(logs.contains("attempting FEC"));
  EXPECT_EQ(fp.stream_stats.frames, 1u);
  EXPECT_EQ(fp.stream_stats.bytes, frame.size());
  // The frame sits at the start of the 16-byte aligned buffer and 64 zero bytes follow it.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fp.frame_buffer) % 16, 0u);
}

TEST_F(FrameProcessorTest, AnyMLostUnitsAreRebuiltExactly) {
  const auto frame = pattern_bytes(9 * 1398 + 37, 7);
  const VideoUnits v = make_video_units(frame, 1400, 3);  // k = 10, m = 3
  ASSERT_EQ(v.k, 10u);
  const std::vector<std::set<uint32_t>> losses = {{0},         {9},     {0, 1, 2}, {7, 8, 9},
                                                  {0, 10, 12}, {3, 11}, {2, 5, 9}, {1, 10, 11}};
  for (const auto& lost : losses) {
    SCOPED_TRACE(testing::PrintToString(lost));
    logs.clear();
    feed(v, lost);
    std::vector<uint8_t> out;
    const bool source_lost = *lost.begin() < v.k;
    EXPECT_EQ(flush(&out),
              source_lost ? FrameProcessorFlushResult::FecSuccess : FrameProcessorFlushResult::Success);
    EXPECT_EQ(out, frame);
    EXPECT_EQ(logs.contains("FEC successful"), source_lost) << logs.dump();
  }
}

TEST_F(FrameProcessorTest, MorePlusOneLostUnitsFailFecAndAssembleWhatIsThere) {
  const auto frame = pattern_bytes(4 * 500, 3);
  const VideoUnits v = make_video_units(frame, 502, 2);  // k = 4, m = 2
  feed(v, {1, 4, 5});
  EXPECT_FALSE(frame_processor_frame_complete(&fp));
  std::vector<uint8_t> out;
  EXPECT_EQ(flush(&out), FrameProcessorFlushResult::FecFailed);
  std::vector<uint8_t> expected(frame.begin(), frame.begin() + 500);
  expected.insert(expected.end(), frame.begin() + 1000, frame.end());
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(logs.contains("Frame Processor received 3+0 / 4+2 units, attempting FEC")) << logs.dump();
  EXPECT_TRUE(logs.contains("Missing unit 0x1")) << logs.dump();
  // The failed frame still counts in the stream statistics.
  EXPECT_EQ(fp.stream_stats.frames, 1u);
  EXPECT_EQ(fp.stream_stats.bytes, expected.size());

  // Three losses with the FEC units themselves there: jerasure's decode refuses.
  logs.clear();
  feed(v, {0, 1, 2});
  EXPECT_EQ(flush(&out), FrameProcessorFlushResult::FecFailed);
  EXPECT_TRUE(logs.contains("FEC failed")) << logs.dump();
}

TEST_F(FrameProcessorTest, NoFecUnitsDeclaredStillMeansOneFecSlot) {
  const auto frame = pattern_bytes(3 * 98);
  const VideoUnits v = make_video_units(frame, 100, 0);  // k = 3, m = 0
  PacketStats stats{};
  ASSERT_EQ(packet_stats_init(&stats), ErrorCode::Success);
  for (int n = 0; n < 2; n++) {
    feed(v);
    EXPECT_EQ(fp.unit_slot_count, 4u);
    frame_processor_report_packet_stats(&fp, &stats);
  }
  uint64_t received = 0, lost = 0;
  packet_stats_get(&stats, true, &received, &lost);
  EXPECT_EQ(received, 6u);
  EXPECT_EQ(lost, 2u);  // one lost unit per frame

  // One source unit missing and no FEC unit: the decode cannot help.
  feed(v, {1});
  std::vector<uint8_t> out;
  EXPECT_EQ(flush(&out), FrameProcessorFlushResult::FecFailed);
  EXPECT_EQ(out.size(), 2u * 98);
  EXPECT_TRUE(logs.contains("Missing unit 0x1"));
  packet_stats_fini(&stats);
}

TEST_F(FrameProcessorTest, SlotLimits) {
  const uint8_t data[8] = {0, 0, 1, 2, 3, 4, 5, 6};
  TakionAvPacket p{};
  p.is_video = true;
  p.data = data;
  p.data_size = sizeof(data);
  p.units_in_frame_fec = 10;
  p.units_in_frame_total = 512;
  EXPECT_EQ(frame_processor_alloc_frame(&fp, &p), ErrorCode::Success);
  EXPECT_EQ(fp.unit_slot_count, 512u);
  p.unit_index = 511;
  EXPECT_EQ(frame_processor_put_unit(&fp, &p), ErrorCode::Success);

  p.unit_index = 0;
  p.units_in_frame_total = 513;
  EXPECT_EQ(frame_processor_alloc_frame(&fp, &p), ErrorCode::InvalidData);
  EXPECT_TRUE(logs.contains("Packet suggests more than 512 unit slots"));
  // 512 slots from a total of 512 without declared FEC units: k + 1.
  p.units_in_frame_total = 512;
  p.units_in_frame_fec = 0;
  EXPECT_EQ(frame_processor_alloc_frame(&fp, &p), ErrorCode::InvalidData);
}

TEST_F(FrameProcessorTest, AFailedAllocationLeavesNoFrame) {
  // A small frame first, so a failed allocation of a larger one must not pair the larger unit
  // size or slot count with its buffer.
  const VideoUnits small = make_video_units(pattern_bytes(60), 32, 1);
  feed(small);
  const auto big_frame = pattern_bytes(1398 * 4);
  const VideoUnits big = make_video_units(big_frame, 1400, 1);

  struct Case {
    const char* name;
    uint16_t total, fec, data_size;
    const char* message;
  };
  const uint8_t bytes[1400] = {};
  for (const Case& c : std::initializer_list<Case>{
           {"total below fec", 2, 3, 1400, "Packet has units_in_frame_total < units_in_frame_fec"},
           {"too many slots", 600, 2, 1400, "Packet suggests more than 512 unit slots"},
           {"no room for the padding count", 5, 1, 1, "Packet too small to read buf size extension"},
           {"empty unit", 5, 1, 0, "Frame Processor doesn't handle empty units"},
       }) {
    SCOPED_TRACE(c.name);
    TakionAvPacket bad{};
    bad.is_video = true;
    bad.units_in_frame_total = c.total;
    bad.units_in_frame_fec = c.fec;
    bad.unit_index = c.fec < c.total ? 0 : 1;
    if (c.data_size == 0) bad.unit_index = 4;  // a FEC unit: no padding count to read
    bad.data = bytes;
    bad.data_size = c.data_size;
    logs.clear();
    EXPECT_NE(frame_processor_alloc_frame(&fp, &bad), ErrorCode::Success);
    EXPECT_TRUE(logs.contains(c.message)) << logs.dump();

    // Units of the refused frame are rejected, and there is nothing to flush.
    TakionAvPacket unit = big.packet(1);
    EXPECT_EQ(frame_processor_put_unit(&fp, &unit), ErrorCode::InvalidData);
    EXPECT_TRUE(logs.contains("Packet's unit index is too high"));
    const uint64_t frames = fp.stream_stats.frames;
    std::vector<uint8_t> out;
    EXPECT_EQ(flush(&out), FrameProcessorFlushResult::Failed);
    EXPECT_EQ(fp.stream_stats.frames, frames);
  }

  // The next frame is assembled normally.
  feed(big, {0});
  std::vector<uint8_t> out;
  EXPECT_EQ(flush(&out), FrameProcessorFlushResult::FecSuccess);
  EXPECT_EQ(out, big_frame);
}

TEST_F(FrameProcessorTest, RejectedUnitsLeaveTheFrameAsItWas) {
  const auto frame = pattern_bytes(3 * 198, 5);
  const VideoUnits v = make_video_units(frame, 200, 1);
  feed(v, {2});

  std::vector<uint8_t> other(v.units[1].size(), 0xee);
  std::vector<uint8_t> big(201, 1);
  struct Case {
    const char* message;
    uint32_t unit;
    void (*change)(TakionAvPacket* p, uint8_t* other, uint8_t* big);
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Received duplicate unit", 1, [](TakionAvPacket*p, uint8_t*other, uint8_t*) { p->data = other; }},
           {"Packet's unit index is outside frame unit count", 2,
            [](TakionAvPacket*p, uint8_t*, uint8_t*) { p->unit_index = 4; }},
           // A later packet of the frame declaring a larger total than the first one.
           {"Packet's unit index is too high", 2,
            [](TakionAvPacket*p, uint8_t*, uint8_t*) {
              p->units_in_frame_total = 8;
              p->unit_index = 5;
            }},
           {"Unit is empty", 2, [](TakionAvPacket*p, uint8_t*, uint8_t*) { p->data_size = 0; }},
           {"Unit is bigger than pre-calculated size!", 3,
            [](TakionAvPacket*p, uint8_t*, uint8_t*big) {
              p->data = big;
              p->data_size = 201;
            }},
       }) {
    SCOPED_TRACE(c.message);
    TakionAvPacket p = v.packet(c.unit);
    c.change(&p, other.data(), big.data());
    EXPECT_EQ(frame_processor_put_unit(&fp, &p), ErrorCode::InvalidData);
    EXPECT_TRUE(logs.contains(c.message));
  }

  EXPECT_EQ(fp.source_units_received, 2u);
  EXPECT_EQ(fp.fec_units_received, 1u);
  std::vector<uint8_t> out;
  EXPECT_EQ(flush(&out), FrameProcessorFlushResult::FecSuccess);
  EXPECT_EQ(out, frame);
}

TEST_F(FrameProcessorTest, ARebuiltPaddingCountAtLeastTheUnitSizeLosesThatUnit) {
  // Source unit 1 claims 0x1234 padding bytes in a 100-byte unit; it is rebuilt from FEC.
  std::vector<uint8_t> frame = pattern_bytes(3 * 98, 2);
  VideoUnits v = make_video_units(frame, 100, 1);
  v.units[1][0] = 0x12;
  v.units[1][1] = 0x34;
  v = [&] {
    // Re-encode the FEC unit over the altered source unit.
    VideoUnits w = v;
    int* matrix = cauchy_original_coding_matrix(3, 1, 8);
    std::vector<char*> data{reinterpret_cast<char*>(w.units[0].data()),
                            reinterpret_cast<char*>(w.units[1].data()),
                            reinterpret_cast<char*>(w.units[2].data())};
    char* coding = reinterpret_cast<char*>(w.units[3].data());
    jerasure_matrix_encode(3, 1, 8, matrix, data.data(), &coding, 100);
    free(matrix);
    return w;
  }();
  feed(v, {1});
  std::vector<uint8_t> out;
  EXPECT_EQ(flush(&out), FrameProcessorFlushResult::FecSuccess);
  EXPECT_TRUE(logs.contains("Padding in unit (0x1234) is larger or equals to the whole unit size (0x64)"))
      << logs.dump();
  EXPECT_TRUE(logs.contains("Missing unit 0x1"));
  std::vector<uint8_t> expected(frame.begin(), frame.begin() + 98);
  expected.insert(expected.end(), frame.begin() + 196, frame.end());
  EXPECT_EQ(out, expected);
}

TEST_F(FrameProcessorTest, MoreThan256SlotsFailFecButFlushWhenComplete) {
  const auto frame = pattern_bytes(300 * 30, 9);
  const VideoUnits v = make_video_units(frame, 32, 4);  // k = 300: no coding matrix for word size 8
  ASSERT_EQ(v.k, 300u);
  feed(v);
  std::vector<uint8_t> out;
  EXPECT_EQ(flush(&out), FrameProcessorFlushResult::Success);
  EXPECT_EQ(out, frame);

  feed(v, {17});
  EXPECT_TRUE(frame_processor_frame_complete(&fp));
  EXPECT_EQ(flush(&out), FrameProcessorFlushResult::FecFailed);
  EXPECT_TRUE(logs.contains("FEC failed"));
  EXPECT_EQ(out.size(), frame.size() - 30);
}

TEST_F(FrameProcessorTest, FlushBeforeAnyAllocation) {
  std::vector<uint8_t> out;
  EXPECT_EQ(flush(&out), FrameProcessorFlushResult::Failed);
  EXPECT_EQ(fp.stream_stats.frames, 0u);
  EXPECT_EQ(fp.stream_stats.bytes, 0u);
}

TEST(StreamStats, Bitrate) {
  StreamStats stats{};
  EXPECT_EQ(stream_stats_bitrate(&stats, 60), 0u);
  stats = {3, 100};
  // Multiplications before the one truncating division: 100 * 60 * 8 / 3.
  EXPECT_EQ(stream_stats_bitrate(&stats, 60), 16000u);
  stats = {7, 1000};
  EXPECT_EQ(stream_stats_bitrate(&stats, 30), 34285u);
  stream_stats_reset(&stats);
  EXPECT_EQ(stats.frames, 0u);
  EXPECT_EQ(stats.bytes, 0u);
}

TEST(FecDecode, RefusesAStrideBelowTheUnitSize) {
  std::vector<uint8_t> buffer(64);
  const uint32_t erasures[] = {0};
  EXPECT_EQ(fec_decode(buffer.data(), 17, 16, 2, 1, erasures, 1), ErrorCode::InvalidData);
}

}  // namespace
}  // namespace core
