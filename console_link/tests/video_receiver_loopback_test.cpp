// The video receiver behind a real Takion connection to the console simulator on loopback: the
// simulator's video sender cuts fixture streams into units with FEC and sends them as version-12
// video packets; the test's Takion callback does the stream connection's part (decrypt at key
// position + 16, route video to the receiver), and the session's video callback collects what
// the receiver delivers.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console_link/core/session/lib_init.h"
#include "console_link/core/session/session.h"
#include "console_link/core/stream/video_receiver.h"
#include "console_link/core/takion/gkcrypt.h"
#include "console_link/core/takion/takion.h"
#include "console_link/tests/takion_bare.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/takion_peer.h"
#include "testing/console_sim/video_generator.h"
#include "testing/console_sim/video_stream_cut.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const sim::Block16 kHandshakeKey = {0x76, 0x69, 0x64, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const std::array<uint8_t, 32> kSecret = {0x5e, 0xc2, 0xe7, 1,  2,  3,  4,  5,  6,  7,  8,
                                         9,    10,   11,   12, 13, 14, 15, 16, 17, 18, 19,
                                         20,   21,   22,   23, 24, 25, 26, 27, 28, 29};

struct Delivered {
  Bytes bytes;
  int32_t frames_lost;
  bool recovered;
};

sim::VideoProfileStream load(const char* name) {
  std::string error;
  auto cut = sim::loadVideoFixture(CORVEL_SOURCE_DIR, name, &error);
  EXPECT_TRUE(cut.has_value()) << error;
  return cut ? *cut : sim::VideoProfileStream{};
}

class VideoOverTakion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib_init(), ErrorCode::Success);
    log_init(&log, kLogAll, sim::LogCapture::callback, &logs);
    session.log = &log;
    session.request_idr_on_fec_failure = true;
    session.video_sink.sample_cb = [](const uint8_t* buf, size_t size, int32_t lost, bool recovered,
                                      void* user) {
      auto* self = static_cast<VideoOverTakion*>(user);
      std::lock_guard<std::mutex> lock(self->mutex);
      self->delivered.push_back({Bytes(buf, buf + size), lost, recovered});
      self->changed.notify_all();
      return true;
    };
    session.video_sink.user = this;
  }
  void TearDown() override {
    if (connected) takion_close(&takion);
    gkcrypt_fini(&remote);
    if (receiver_ready) video_receiver_fini(&receiver);
  }

  // Stream info from the profiles, then the connection with the stream's keys on both sides.
  void start(const std::vector<sim::VideoProfileStream>& profiles, Codec codec) {
    session.connect_video_profile.codec = codec;
    ASSERT_EQ(
        video_receiver_init(&receiver, session_stream_view(&session), &session.stream_connection, nullptr),
        ErrorCode::Success);
    receiver_ready = true;
    receiver.send_corrupt_frame = [](StreamConnection*, uint16_t, uint16_t) { return ErrorCode::Success; };
    receiver.send_idr_request = [](StreamConnection*) { return ErrorCode::Success; };
    std::vector<VideoProfile> list;
    for (const sim::VideoProfileStream& p : profiles) {
      const Bytes padded = p.paddedHeader();
      auto* header = static_cast<uint8_t*>(malloc(padded.size()));
      memcpy(header, padded.data(), padded.size());
      list.push_back({p.width, p.height, p.header.size(), header});
    }
    video_receiver_stream_info(&receiver, list.data(), list.size());

    peer = std::make_unique<sim::TakionPeer>(loop, recorder, address.text());
    to = address.sockaddr(sim::kTakionStreamPort);
    const TakionConnectInfo info = test_support::crypt_connect_info(&log, to, on_takion_event, this, 12);
    ASSERT_EQ(gkcrypt_init(&remote, nullptr, 0, 3, kHandshakeKey.data(), kSecret.data()), ErrorCode::Success);
    ASSERT_EQ(takion_connect(&takion, &info, nullptr), ErrorCode::Success);
    connected = true;
    // The client's Connected event, not the console's COOKIE_ACK: video sent before the client
    // took that would arrive in its handshake.
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return takion_connected; })) << logs.dump();
    }
    peer->setKeys(kHandshakeKey, kSecret);
    takion.gkcrypt_remote = &remote;
  }

  // A small profile's frames, then a switch to a large one; each frame loses up to three units
  // (source and FEC), which FEC gives back: every access unit arrives as the fixture has it, each
  // profile's header before its first frame.
  void stream_both_profiles(const char* small_name, const char* large_name, Codec codec);

  // The stream connection's part: decrypt the payload in place and hand video to the receiver.
  static void on_takion_event(TakionEvent* event, void* user) {
    auto* self = static_cast<VideoOverTakion*>(user);
    if (event->type == TakionEventType::Connected) {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->takion_connected = true;
      self->changed.notify_all();
    }
    if (event->type != TakionEventType::Av) return;
    TakionAvPacket* packet = event->av;
    gkcrypt_xor(&self->remote, packet->key_pos + 16, const_cast<uint8_t*>(packet->data), packet->data_size);
    if (packet->is_video) video_receiver_av_packet(&self->receiver, packet);
  }

  bool wait_for_deliveries(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return delivered.size() >= count; });
  }
  std::vector<Delivered> deliveries() {
    std::lock_guard<std::mutex> lock(mutex);
    return delivered;
  }

  sim::LoopbackAddress address;
  sim::PollLoop loop;
  sim::Recorder recorder;
  sim::LogCapture logs;
  Log log{};
  Session session{};
  VideoReceiver receiver{};
  bool receiver_ready = false;
  GKCrypt remote{};
  Takion takion{};
  bool connected = false;
  sockaddr_in to{};
  std::unique_ptr<sim::TakionPeer> peer;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Delivered> delivered;
  bool takion_connected = false;
};

void VideoOverTakion::stream_both_profiles(const char* small_name, const char* large_name, Codec codec) {
  const sim::VideoProfileStream small = load(small_name);
  const sim::VideoProfileStream large = load(large_name);
  start({small, large}, codec);
  if (HasFatalFailure()) return;
  sim::VideoGenerator video({small, large}, {.unitSize = 400, .fecUnits = 3});
  std::vector<Bytes> expected;
  const std::vector<std::vector<uint16_t>> losses = {{}, {0}, {1, 2}, {0, 3, 4}, {2}};
  for (size_t profile = 0; profile < 2; profile++) {
    const sim::VideoProfileStream& stream = profile == 0 ? small : large;
    expected.push_back(stream.header);
    for (size_t n = 0; n < stream.frames.size(); n++) {
      ASSERT_TRUE(video.send(*peer, profile, n, losses[n % losses.size()]).has_value());
      expected.push_back(stream.frames[n]);
    }
  }
  ASSERT_TRUE(wait_for_deliveries(expected.size())) << logs.dump();
  const std::vector<Delivered> got = deliveries();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].bytes, expected[i]) << "delivery " << i;
    EXPECT_EQ(got[i].frames_lost, 0) << "delivery " << i;
    EXPECT_FALSE(got[i].recovered);
  }
  EXPECT_TRUE(logs.contains("FEC successful"));
  EXPECT_FALSE(logs.contains("FEC failed"));
  EXPECT_FALSE(logs.contains("Detected missing or corrupt frame(s)"));
}

TEST_F(VideoOverTakion, H264AccessUnitsArriveWholeUnderLossThatFecRepairs) {
  stream_both_profiles("h264_160x90_bt601.h264", "h264_1280x720.h264", Codec::H264);
}

TEST_F(VideoOverTakion, H265AccessUnitsArriveWholeUnderLossThatFecRepairs) {
  stream_both_profiles("hevc_160x90_bt601.h265", "hevc_1280x720.h265", Codec::H265);
}

TEST_F(VideoOverTakion, AnUnrepairableFrameIsCountedAndTheStreamGoesOn) {
  const sim::VideoProfileStream stream = load("hevc_320x240_full.h265");
  start({stream}, Codec::H265);
  if (HasFatalFailure()) return;
  sim::VideoGenerator video({stream}, {.unitSize = 300, .fecUnits = 1});
  ASSERT_TRUE(video.send(*peer, 0, 0).has_value());
  ASSERT_TRUE(video.send(*peer, 0, 1).has_value());
  ASSERT_TRUE(video.send(*peer, 0, 2, std::vector<uint16_t>{0, 1}).has_value());  // two lost, one FEC unit
  ASSERT_TRUE(video.send(*peer, 0, 3).has_value());
  // Frame index 4 (a P frame) is dropped while the receiver waits for an IDR frame; the key frame
  // sent again as index 5 ends the wait.
  ASSERT_TRUE(video.send(*peer, 0, 0).has_value());
  ASSERT_TRUE(wait_for_deliveries(4)) << logs.dump();
  const std::vector<Delivered> got = deliveries();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].bytes, stream.header);
  EXPECT_EQ(got[1].bytes, stream.frames[0]);
  EXPECT_EQ(got[2].bytes, stream.frames[1]);
  EXPECT_EQ(got[3].bytes, stream.frames[0]);
  EXPECT_EQ(got[3].frames_lost, 1);  // frame index 3
  EXPECT_TRUE(logs.contains("FEC failed, waiting for IDR frame"));
  EXPECT_TRUE(logs.contains("Skipping P-frame 4 while waiting for IDR"));
  EXPECT_TRUE(logs.contains("Received IDR frame, resuming decode"));
}

TEST_F(VideoOverTakion, AFrameAfterAWhollyLostOneIsMovedToTheFrameBefore) {
  const sim::VideoProfileStream stream = load("hevc_320x240_full.h265");
  start({stream}, Codec::H265);
  if (HasFatalFailure()) return;
  sim::VideoGenerator video({stream}, {.unitSize = 500, .fecUnits = 2});
  for (size_t n = 0; n < 3; n++) ASSERT_TRUE(video.send(*peer, 0, n).has_value());
  // Every unit of frame index 4 is lost; frame index 5 refers to it and may use index 3 instead.
  const sim::VideoFrameSend lost = video.make(0, 3);
  std::vector<uint16_t> all(lost.units.slots());
  for (size_t i = 0; i < all.size(); i++) all[i] = static_cast<uint16_t>(i);
  ASSERT_TRUE(sim::VideoGenerator::sendMade(*peer, lost, all));
  ASSERT_TRUE(video.send(*peer, 0, 4).has_value());
  ASSERT_TRUE(video.send(*peer, 0, 5).has_value());

  ASSERT_TRUE(wait_for_deliveries(6)) << logs.dump();
  const std::vector<Delivered> got = deliveries();
  EXPECT_TRUE(logs.contains("Detected missing or corrupt frame(s) from 4 to 5"));
  EXPECT_TRUE(logs.contains("Missing reference frame 4 for decoding frame 5 -> changed to 3")) << logs.dump();
  ASSERT_EQ(got.size(), 6u);
  const Bytes& moved = got[4].bytes;
  EXPECT_TRUE(got[4].recovered);
  ASSERT_EQ(moved.size(), stream.frames[4].size());
  EXPECT_NE(moved, stream.frames[4]);
  // The next frame refers to the moved one, which was kept as a reference.
  EXPECT_EQ(got[5].bytes, stream.frames[5]);
  EXPECT_FALSE(got[5].recovered);
}

}  // namespace
}  // namespace core
