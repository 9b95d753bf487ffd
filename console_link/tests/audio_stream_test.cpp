// The console's audio as the simulator makes it (Opus frames of a tone, s frames and f copies per
// packet, versions 9 and 12) through the AV packet parser, the audio receiver and the Opus sink:
// the PCM is libopus's own decode of the frames that arrived, with concealment exactly where a
// frame could not be recovered from a copy.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "console_link/core/session/session.h"
#include "console_link/core/stream/audio_decoder.h"
#include "console_link/core/stream/audio_receiver.h"
#include "console_link/tests/audio_datagram.h"
#include "testing/console_sim/audio_packets.h"
#include "testing/console_sim/log_capture.h"

namespace core {
namespace {

using Bytes = std::vector<uint8_t>;

// The frames the receiver plays out when the listed packets are lost: each arriving packet
// brings its copies, then its own frames; a frame that none of them brings before a later frame
// arrives is concealed.
std::vector<std::optional<Bytes>> expected_frames(sim::audio::OpusFrames& frames, unsigned s, unsigned f,
                                                  unsigned packets, const std::set<unsigned>& lost) {
  std::vector<std::optional<Bytes>> out;
  uint64_t next = 0;
  for (unsigned p = 0; p < packets; p++) {
    if (lost.count(p)) continue;
    const int64_t first = static_cast<int64_t>(p) * s;
    for (int64_t x = std::max<int64_t>(0, first - f); x < first + s; x++) {
      if (static_cast<uint64_t>(x) < next) continue;
      for (; next < static_cast<uint64_t>(x); next++) out.emplace_back(std::nullopt);
      out.emplace_back(frames.frame(next));
      next++;
    }
  }
  return out;
}

class AudioStream : public ::testing::Test {
 protected:
  void SetUp() override {
    log_init(&log_, kLogAll, sim::LogCapture::callback, &logs_);
    session_.log = &log_;
    audio_decoder_init(&decoder_, &log_);
    decoder_.frame_cb = [](int16_t* buf, size_t samples, void* user) {
      auto* self = static_cast<AudioStream*>(user);
      self->pcm_.insert(self->pcm_.end(), buf, buf + samples * self->decoder_.audio_header.channels);
    };
    decoder_.cb_user = this;
    audio_decoder_get_sink(&decoder_, &session_.audio_sink);
    ASSERT_EQ(audio_receiver_init(&receiver_, session_stream_view(&session_), nullptr), ErrorCode::Success);
  }
  void TearDown() override {
    audio_receiver_fini(&receiver_);
    audio_decoder_fini(&decoder_);
  }

  void stream_info(const sim::audio::AudioHeader& header) {
    const Bytes wire = sim::audio::headerBytes(header);
    AudioHeader loaded;
    audio_header_load(&loaded, wire.data());
    audio_receiver_stream_info(&receiver_, &loaded);
  }
  void receive(uint8_t version, const sim::takion::AvPacket& packet) {
    Bytes datagram;
    const TakionAvPacket parsed = test_support::parse_av_datagram(version, packet, datagram);
    audio_receiver_av_packet(&receiver_, &parsed);
  }

  sim::LogCapture logs_;
  Log log_{};
  Session session_{};
  CoreOpusDecoder decoder_{};
  AudioReceiver receiver_{};
  std::vector<int16_t> pcm_;
};

TEST_F(AudioStream, PcmIsTheReferenceDecodeOfWhatArrivedWithLossesConcealed) {
  struct Case {
    unsigned s, f;
    std::set<unsigned> lost;
  } cases[] = {
      {1, 0, {}},           {1, 1, {}},  {1, 1, {10}},       {1, 1, {10, 11}}, {1, 2, {10, 11}},
      {1, 2, {10, 11, 12}}, {2, 1, {6}}, {3, 2, {4, 9, 10}}, {1, 1, {0}},      {4, 4, {3}},
  };
  const unsigned packets = 24;
  for (uint8_t version : {9, 12}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "version " << int(version) << ", s=" << c.s << " f=" << c.f);
      sim::audio::AudioPacketStream console({}, c.s, c.f);
      stream_info(console.header());
      pcm_.clear();
      for (unsigned p = 0; p < packets; p++) {
        const sim::takion::AvPacket packet = console.next();
        if (!c.lost.count(p)) receive(version, packet);
      }
      const auto frames = expected_frames(console.frames(), c.s, c.f, packets, c.lost);
      EXPECT_EQ(pcm_, sim::audio::referenceDecode(console.frames().settings(), frames));
    }
  }
  EXPECT_FALSE(logs_.contains("failed")) << logs_.dump();
}

TEST_F(AudioStream, OneCopyLosesNoFrameForOneLostPacketAndOneForTwo) {
  struct Count {
    unsigned frames = 0;
    unsigned lost = 0;
  };
  for (const auto& [lost, concealed] :
       {std::pair{std::set<unsigned>{7}, 0u}, std::pair{std::set<unsigned>{7, 8}, 1u}}) {
    Count count;
    session_.audio_sink = {&count, nullptr, [](const uint8_t* buf, size_t, void* user) {
                             auto* c = static_cast<Count*>(user);
                             c->frames++;
                             if (!buf) c->lost++;
                           }};
    sim::audio::AudioPacketStream console({}, 1, 1);
    stream_info(console.header());
    for (unsigned p = 0; p < 20; p++) {
      const sim::takion::AvPacket packet = console.next();
      if (!lost.count(p)) receive(12, packet);
    }
    EXPECT_EQ(count.frames, 20u);
    EXPECT_EQ(count.lost, concealed);
  }
}

}  // namespace
}  // namespace core
