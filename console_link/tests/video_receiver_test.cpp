// Video receiver: profiles and their headers, frame tracking with loss reports, FEC failures and
// the IDR wait, reference repair by rewriting H.265 slices, and the reference table, on frames
// cut into units by the test builder and fed packet by packet.
#include "console_link/core/stream/video_receiver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "console_link/core/session/lib_init.h"
#include "console_link/core/session/session.h"
#include "console_link/tests/bitstream_writer.h"
#include "testing/console_sim/log_capture.h"
#include "testing/test_support/video_units.h"

namespace core {
namespace {

using namespace test;

struct Delivered {
  Bytes bytes;
  int32_t frames_lost;
  bool recovered;
};

struct Event {
  int32_t frame_index;
  uint8_t idr_pending;
  bool operator==(const Event&) const = default;
};

// An H.265 profile header: parameter sets behind start codes, then 64 zero bytes.
Bytes h265_header(uint32_t log2_max_poc_lsb_minus4) {
  return h265_vps(12) + h265_sps({.log2_max_poc_lsb_minus4 = log2_max_poc_lsb_minus4}) + h265_pps();
}

Bytes with_filler(Bytes slice, uint32_t seed) { return slice + pattern_bytes(250, seed); }

// Frames of a stream whose lsb is 8 bits wide (header value 4).
Bytes i_frame(uint32_t seed) {
  return with_filler(h265_slice({.slice_type = 2, .used = {true}}).bytes, seed);
}
Bytes idr_frame(uint32_t seed) {
  return with_filler(h265_slice({.nal_unit_type = 20, .slice_type = 2}).bytes, seed);
}
Bytes p_frame(std::vector<bool> used, uint32_t seed) {
  return with_filler(h265_slice({.used = std::move(used), .deltas = {0, 0, 0}}).bytes, seed);
}

class VideoReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib_init(), ErrorCode::Success);
    current = this;
    log_init(&log, kLogAll, sim::LogCapture::callback, &logs);
    session.log = &log;
    session.connect_video_profile.codec = Codec::H265;
    session.request_idr_on_fec_failure = true;
    session.video_sink.sample_cb = [](const uint8_t* buf, size_t size, int32_t lost, bool recovered,
                                      void* user) {
      auto* self = static_cast<VideoReceiverTest*>(user);
      self->delivered.push_back({Bytes(buf, buf + size), lost, recovered});
      return self->take;
    };
    session.video_sink.user = this;
    session.event_cb = [](const SessionEvent* event, void* user) {
      auto* self = static_cast<VideoReceiverTest*>(user);
      EXPECT_EQ(event->type, SessionEventType::VideoFecFailure);
      self->events.push_back({event->video_fec_failure.frame_index, event->video_fec_failure.idr_pending});
    };
    session.event_cb_user = this;
    init_receiver();
  }
  void TearDown() override { video_receiver_fini(&vr); }

  void init_receiver() {
    ASSERT_EQ(video_receiver_init(&vr, session_stream_view(&session), &session.stream_connection, nullptr),
              ErrorCode::Success);
    vr.send_corrupt_frame = [](StreamConnection*, uint16_t first, uint16_t last) {
      current->corrupt.emplace_back(first, last);
      return ErrorCode::Success;
    };
    vr.send_idr_request = [](StreamConnection*) {
      current->idr_requests++;
      return current->idr_result;
    };
    vr.clock_us = [] { return current->now_us; };
  }

  // Gives the receiver one profile per header (ownership passes).
  void stream_info(const std::vector<Bytes>& headers) {
    std::vector<VideoProfile> profiles;
    for (size_t i = 0; i < headers.size(); i++) {
      auto* bytes = static_cast<uint8_t*>(calloc(headers[i].size() + 64, 1));
      memcpy(bytes, headers[i].data(), headers[i].size());
      profiles.push_back({static_cast<uint32_t>(640 * (i + 1)), static_cast<uint32_t>(360 * (i + 1)),
                          headers[i].size(), bytes});
    }
    video_receiver_stream_info(&vr, profiles.data(), profiles.size());
  }

  // Sends the frame's units (100 bytes each, one FEC unit) except the lost ones.
  void send(int32_t index, const Bytes& frame, const std::set<uint32_t>& lost = {}, uint8_t profile = 0) {
    const VideoUnits units = make_video_units(frame, 100, 1);
    for (uint32_t i = 0; i < units.k + units.m; i++) {
      if (lost.count(i)) continue;
      TakionAvPacket packet = units.packet(i, static_cast<uint16_t>(index), profile);
      video_receiver_av_packet(&vr, &packet);
    }
  }
  // Sends a frame that FEC cannot repair (two source units lost).
  void send_broken(int32_t index, uint32_t seed = 99) { send(index, i_frame(seed), {0, 1}); }

  std::vector<Bytes> delivered_bytes() const {
    std::vector<Bytes> out;
    for (const auto& d : delivered) out.push_back(d.bytes);
    return out;
  }

  static inline VideoReceiverTest* current = nullptr;
  sim::LogCapture logs;
  Log log{};
  Session session{};
  VideoReceiver vr{};
  std::vector<Delivered> delivered;
  std::vector<Event> events;
  std::vector<std::pair<uint16_t, uint16_t>> corrupt;
  int idr_requests = 0;
  ErrorCode idr_result = ErrorCode::Success;
  uint64_t now_us = 5'000'000'000;
  bool take = true;
};

using Corrupt = std::vector<std::pair<uint16_t, uint16_t>>;

TEST_F(VideoReceiverTest, ProfilesAndTheirHeadersBeforeTheirFrames) {
  // Before the stream info every packet is dropped.
  send(1, idr_frame(1));
  EXPECT_TRUE(logs.contains("Packet has invalid adaptive stream index 0 >= 0"));
  EXPECT_TRUE(delivered.empty());

  const Bytes header0 = h265_header(4), header1 = h265_header(5);
  stream_info({header0, header1});
  EXPECT_TRUE(logs.contains("Video Profiles:"));
  EXPECT_TRUE(logs.contains("  1: 1280x720"));
  stream_info({header0});
  EXPECT_TRUE(logs.contains("Video Receiver profiles already set"));

  logs.clear();
  const Bytes f1 = idr_frame(1), f2 = i_frame(2), f3 = i_frame(3);
  send(1, f1);
  send(2, f2);
  send(3, f3, {}, 1);
  send(4, i_frame(4), {}, 2);
  EXPECT_TRUE(logs.contains("Switched to profile 0, resolution: 640x360"));
  EXPECT_TRUE(logs.contains("Switched to profile 1, resolution: 1280x720"));
  EXPECT_TRUE(logs.contains("Packet has invalid adaptive stream index 2 >= 2"));
  EXPECT_EQ(delivered_bytes(), (std::vector<Bytes>{header0, f1, f2, header1, f3}));
  for (const Delivered& d : delivered) {
    EXPECT_EQ(d.frames_lost, 0);
    EXPECT_FALSE(d.recovered);
  }
  // The first frame with index 1 is no loss.
  EXPECT_TRUE(corrupt.empty());
  EXPECT_FALSE(logs.contains("Detected missing or corrupt frame(s)"));
}

TEST_F(VideoReceiverTest, AFirstFrameAfterIndex1ReportsTheFramesBeforeIt) {
  stream_info({h265_header(4)});
  send(5, idr_frame(1));
  EXPECT_TRUE(logs.contains("Detected missing or corrupt frame(s) from 1 to 5"));
  EXPECT_EQ(corrupt, (Corrupt{{1, 4}}));
  EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(VideoReceiverTest, OldPacketsAreDroppedAndAFlushedFrameIsNotFlushedAgain) {
  stream_info({h265_header(4)});
  const Bytes f1 = idr_frame(1), f2 = i_frame(2);
  const VideoUnits u1 = make_video_units(f1, 100, 1);
  send(1, f1, {u1.k});  // complete without its FEC unit
  // Frame 2 is flushed once its source units are there; its FEC unit comes after and is stored.
  const VideoUnits u2 = make_video_units(f2, 100, 1);
  send(2, f2, {u2.k});
  TakionAvPacket late = u2.packet(u2.k, 2);
  video_receiver_av_packet(&vr, &late);
  EXPECT_EQ(vr.frame_processor.fec_units_received, 1u);
  TakionAvPacket old = u1.packet(u1.k, 1);
  video_receiver_av_packet(&vr, &old);
  EXPECT_TRUE(logs.contains("Video Receiver received old frame packet"));
  EXPECT_EQ(delivered_bytes(), (std::vector<Bytes>{h265_header(4), f1, f2}));
  EXPECT_FALSE(logs.contains("could not put unit")) << logs.dump();
}

TEST_F(VideoReceiverTest, FecFailuresCountTheFramesSinceTheLastCompleteOne) {
  struct Case {
    int32_t last_complete;
    int32_t failed;
    int32_t next;
    int32_t lost;
  };
  for (const Case& c : {Case{65533, 65535, 0, 2}, Case{65534, 1, 2, 3}}) {
    SCOPED_TRACE(c.failed);
    video_receiver_fini(&vr);
    init_receiver();
    delivered.clear();
    corrupt.clear();
    stream_info({h265_header(4)});
    send(c.last_complete, idr_frame(1));
    corrupt.clear();
    send_broken(c.failed);
    send(c.next, i_frame(3));
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[2].frames_lost, c.lost);
    // Reported twice: by the failed flush, and by the next frame's first packet.
    const auto after = static_cast<uint16_t>(c.last_complete + 1);
    const auto before_next = static_cast<uint16_t>(c.next - 1);
    const auto failed = static_cast<uint16_t>(c.failed);
    Corrupt expected;
    if (c.failed != (c.last_complete + 1) % 65536)
      expected.emplace_back(after, static_cast<uint16_t>(c.failed - 1));
    expected.emplace_back(after, failed);
    expected.emplace_back(after, before_next);
    EXPECT_EQ(corrupt, expected);
  }
}

TEST_F(VideoReceiverTest, WithoutTheRequestFlagAFecFailureIsOnlyReportedAndCounted) {
  session.request_idr_on_fec_failure = false;
  stream_info({h265_header(4)});
  send(1, idr_frame(1));
  send_broken(2);
  EXPECT_TRUE(logs.contains("FEC failed"));
  EXPECT_TRUE(logs.contains("Failed to complete frame 2"));
  EXPECT_EQ(corrupt, (Corrupt{{2, 2}}));
  EXPECT_EQ(idr_requests, 0);
  EXPECT_TRUE(events.empty());
  // Predicted frames go on being delivered.
  send(3, p_frame({false, true}, 3));
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[2].frames_lost, 1);
}

TEST_F(VideoReceiverTest, WaitingForAnIdrFrameDropsPredictedFrames) {
  stream_info({h265_header(4)});
  send(1, idr_frame(1));
  send(2, i_frame(2));
  send_broken(3);
  EXPECT_EQ(idr_requests, 1);
  EXPECT_TRUE(logs.contains("FEC failed, waiting for IDR frame"));
  EXPECT_EQ(events, (std::vector<Event>{{3, 1}}));

  send(4, p_frame({true}, 4));
  send(5, p_frame({true}, 5));
  EXPECT_TRUE(logs.contains("Skipping P-frame 4 while waiting for IDR"));
  EXPECT_TRUE(logs.contains("Skipping P-frame 5 while waiting for IDR"));
  EXPECT_EQ(delivered.size(), 3u);

  // Another FEC failure while waiting: no second request within the second, the event says an
  // IDR frame is pending.
  send_broken(6);
  EXPECT_TRUE(logs.contains("Video FEC failure, already waiting for requested IDR"));
  EXPECT_EQ(idr_requests, 1);
  EXPECT_EQ(events, (std::vector<Event>{{3, 1}, {6, 1}}));

  corrupt.clear();
  const Bytes idr = idr_frame(7);
  send(7, idr);
  EXPECT_TRUE(logs.contains("Received IDR frame, resuming decode"));
  // The dropped P frames count neither as lost nor as complete: the span since frame 2 is reported.
  EXPECT_EQ(corrupt, (Corrupt{{3, 6}}));
  ASSERT_EQ(delivered.size(), 4u);
  EXPECT_EQ(delivered[3].bytes, idr);
  // Each FEC failure counts the frames since the last complete one: 3, then 3 to 6.
  EXPECT_EQ(delivered[3].frames_lost, 5);
  // Decoding resumes: a P frame on the IDR frame is delivered.
  send(8, p_frame({true}, 8));
  EXPECT_EQ(delivered.size(), 5u);
}

TEST_F(VideoReceiverTest, IdrRequestsAreAtLeastOneSecondApart) {
  stream_info({h265_header(4)});
  send(1, idr_frame(1));
  send_broken(2);
  ASSERT_EQ(idr_requests, 1);
  int32_t frame = 3;
  for (uint64_t ms : {0, 500, 999}) {
    now_us = 5'000'000'000 + ms * 1000;
    send(frame++, p_frame({true}, 10));
  }
  EXPECT_EQ(idr_requests, 1);
  now_us = 5'000'000'000 + 1'000'000;
  send(frame++, p_frame({true}, 10));
  EXPECT_EQ(idr_requests, 2);
  EXPECT_TRUE(logs.contains("Still waiting for IDR frame, requested it again"));
  now_us += 999'000;
  send(frame++, p_frame({true}, 10));
  EXPECT_EQ(idr_requests, 2);
  idr_result = ErrorCode::Network;
  now_us += 1'000;
  send(frame++, p_frame({true}, 10));
  EXPECT_EQ(idr_requests, 3);
  EXPECT_TRUE(
      logs.contains("Still waiting for IDR frame and the request could not be sent again: Network error"));
}

TEST_F(VideoReceiverTest, AFailedIdrRequestLeavesNoWait) {
  idr_result = ErrorCode::Uninitialized;
  stream_info({h265_header(4)});
  send(1, idr_frame(1));
  send_broken(2);
  EXPECT_TRUE(logs.contains("FEC failed and IDR request could not be sent: Uninitialized"));
  EXPECT_EQ(events, (std::vector<Event>{{2, 0}}));
  send(3, p_frame({false, true}, 3));
  EXPECT_EQ(delivered.size(), 3u);
}

TEST_F(VideoReceiverTest, AMissingReferenceIsReplacedByAnOlderFrame) {
  stream_info({h265_header(4)});
  send(1, idr_frame(1));
  send(2, p_frame({true}, 2));
  // Frame 3 never arrives; frame 4 refers to it (entry 0) and may use frame 2 (entry 1).
  const Bytes f4 = p_frame({true, true}, 4);
  send(4, f4);
  EXPECT_TRUE(logs.contains("Missing reference frame 3 for decoding frame 4 -> changed to 2")) << logs.dump();
  ASSERT_EQ(delivered.size(), 4u);
  EXPECT_TRUE(delivered[3].recovered);
  EXPECT_EQ(delivered[3].frames_lost, 0);
  // Only entry 0's flag was cleared.
  EXPECT_EQ(delivered[3].bytes.size(), f4.size());
  Bitstream bs{};
  bitstream_init(&bs, &log, 1);
  bs.log2_max_minus4 = 4;
  SliceInfo info{};
  ASSERT_TRUE(bitstream_parse_slice(&bs, delivered[3].bytes.data(), static_cast<uint32_t>(f4.size()), &info));
  EXPECT_EQ(info.reference_frame, 1u);
  int changed_bits = 0;
  for (size_t i = 0; i < f4.size(); i++) changed_bits += __builtin_popcount(f4[i] ^ delivered[3].bytes[i]);
  EXPECT_EQ(changed_bits, 1);

  // A slice with a single entry cannot be moved: the frame is lost and counted.
  send(6, p_frame({true}, 6));
  EXPECT_TRUE(logs.contains("Missing reference frame 5 for decoding frame 6"));
  EXPECT_EQ(delivered.size(), 4u);
  send(7, i_frame(7));
  ASSERT_EQ(delivered.size(), 5u);
  EXPECT_EQ(delivered[4].frames_lost, 1);
}

TEST_F(VideoReceiverTest, ARefusedRewriteLosesTheFrame) {
  // A P slice whose only rewrite would clear a flag standing alone after 00 00 (see the
  // bitstream test) is dropped instead of delivered corrupted.
  // A 5-bit lsb puts the flag at a byte boundary.
  stream_info({h265_header(1)});
  send(1, idr_frame(1));
  send(2, with_filler(h265_slice({.poc_lsb_bits = 5, .used = {true}}).bytes, 2));
  Bytes refused;
  for (uint32_t pps_id = 0; pps_id < 8 && refused.empty(); pps_id++) {
    const BuiltSlice built =
        h265_slice({.pps_id = pps_id, .poc_lsb_bits = 5, .used = {true, false}, .deltas = {0xffff, 0xffff}});
    Bytes probe = built.bytes;
    Bitstream bs{};
    bitstream_init(&bs, &log, 1);
    bs.log2_max_minus4 = 1;
    if (!bitstream_set_reference_frame(&bs, probe.data(), static_cast<uint32_t>(probe.size()), 1) &&
        probe == built.bytes) {
      refused = built.bytes;
    }
  }
  ASSERT_FALSE(refused.empty());
  send(4, with_filler(refused, 4));
  EXPECT_TRUE(logs.contains("Missing reference frame 3 for decoding frame 4"));
  EXPECT_FALSE(logs.contains("changed to"));
  EXPECT_EQ(delivered.size(), 3u);
}

TEST_F(VideoReceiverTest, TheSeventeenthReferencePushesOutTheOldest) {
  // H.264: a P slice may name any distance through its list modification.
  session.connect_video_profile.codec = Codec::H264;
  video_receiver_fini(&vr);
  init_receiver();
  auto h264_frame = [](uint32_t slice_type, uint32_t distance, uint32_t seed) {
    H264Slice s{.slice_type = slice_type};
    if (slice_type == 0) {
      s.modification_flag = true;
      s.modifications = {{0, distance}, {3, 0}};
    }
    return with_filler(h264_slice(s), seed);
  };
  stream_info({h264_sps({.log2_max_frame_num_minus4 = 0})});
  for (int32_t i = 1; i <= 17; i++) send(i, h264_frame(7, 0, i));
  ASSERT_EQ(delivered.size(), 18u);
  // Frame 1 has left the table: frame 18 referring to it is lost.
  send(18, h264_frame(0, 16, 18));
  EXPECT_TRUE(logs.contains("Missing reference frame 1 for decoding frame 18"));
  EXPECT_EQ(delivered.size(), 18u);
  // Frame 2 is still held.
  send(19, h264_frame(0, 16, 19));
  EXPECT_EQ(delivered.size(), 19u);
}

TEST_F(VideoReceiverTest, AFrameTheCallbackRefusesIsNoReference) {
  stream_info({h265_header(4)});
  send(1, idr_frame(1));
  take = false;
  send(2, i_frame(2));
  EXPECT_TRUE(logs.contains("Video callback did not process frame successfully."));
  take = true;
  send(3, p_frame({true}, 3));
  EXPECT_TRUE(logs.contains("Missing reference frame 2 for decoding frame 3"));
  EXPECT_EQ(delivered.size(), 3u);
}

TEST_F(VideoReceiverTest, APacketHalfTheIndexSpaceAwayOpensANewFrame) {
  stream_info({h265_header(4)});
  const Bytes f1 = idr_frame(1), f2 = i_frame(2);
  const VideoUnits u1 = make_video_units(f1, 100, 1);
  // Frame 1 is incomplete when a packet of frame 32769 arrives.
  for (uint32_t i = 0; i + 2 < u1.k; i++) {
    TakionAvPacket p = u1.packet(i, 1);
    video_receiver_av_packet(&vr, &p);
  }
  send(32769, f2);
  EXPECT_TRUE(logs.contains("Failed to complete frame 1"));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].bytes, f2);
}

}  // namespace
}  // namespace core
