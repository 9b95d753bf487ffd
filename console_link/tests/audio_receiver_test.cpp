// The audio and haptics receiver fed through the real AV packet parser: playout from the third
// frame, lost frames, redundant copies, the startup rule, haptics, malformed packets, and the
// audio header's wire form.
#include "console_link/core/stream/audio_receiver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "console_link/core/session/session.h"
#include "console_link/tests/audio_datagram.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/takion_wire.h"

namespace core {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kLost = -1;
constexpr size_t kUnitSize = 6;

// A unit's bytes name its frame, so the sink can tell which frame it got.
Bytes unit_of(uint16_t frame) {
  Bytes unit(kUnitSize, 0xA5);
  unit[0] = static_cast<uint8_t>(frame >> 8);
  unit[1] = static_cast<uint8_t>(frame);
  return unit;
}

struct Packet {
  uint16_t frame;
  unsigned sources = 1;
  unsigned fecs = 0;
  bool haptics = false;
};

class AudioReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_init(&log_, kLogAll, sim::LogCapture::callback, &logs_);
    session_.log = &log_;
    session_.audio_sink = {this, on_header, on_frame};
    session_.haptics_sink = {this, nullptr, on_haptic};
    ASSERT_EQ(packet_stats_init(&stats_), ErrorCode::Success);
    ASSERT_EQ(audio_receiver_init(&receiver_, session_stream_view(&session_), &stats_), ErrorCode::Success);
  }
  void TearDown() override {
    audio_receiver_fini(&receiver_);
    packet_stats_fini(&stats_);
  }

  static void on_header(const AudioHeader* header, void* user) {
    static_cast<AudioReceiverTest*>(user)->headers_.push_back(*header);
  }
  static void on_frame(const uint8_t* buf, size_t size, void* user) {
    auto* self = static_cast<AudioReceiverTest*>(user);
    if (!buf) {
      EXPECT_EQ(size, 0u);
      self->frames_.push_back(kLost);
      return;
    }
    EXPECT_EQ(size, kUnitSize);
    self->frames_.push_back((buf[0] << 8) | buf[1]);
  }
  static void on_haptic(const uint8_t* buf, size_t size, void* user) {
    EXPECT_EQ(size, kUnitSize);
    static_cast<AudioReceiverTest*>(user)->haptics_.push_back((buf[0] << 8) | buf[1]);
  }

  // Made as the console makes it, parsed as the Takion thread parses it.
  void feed_datagram(uint8_t version, const sim::takion::AvPacket& av) {
    Bytes datagram;
    const TakionAvPacket packet = test_support::parse_av_datagram(version, av, datagram);
    audio_receiver_av_packet(&receiver_, &packet);
  }

  static sim::takion::AvPacket av_of(const Packet& p) {
    sim::takion::AvPacket av;
    av.video = false;
    av.packetIndex = p.frame;
    av.frameIndex = p.frame;
    av.codec = 5;
    av.unitsTotal = static_cast<uint16_t>(p.sources + p.fecs);
    av.unitsFec = static_cast<uint16_t>(p.sources | (p.fecs << 4) | (kUnitSize << 8));
    av.marker = p.haptics ? 2 : 0;
    for (unsigned i = 0; i < p.sources; i++) {
      const Bytes u = unit_of(static_cast<uint16_t>(p.frame + i));
      av.payload.insert(av.payload.end(), u.begin(), u.end());
    }
    for (unsigned j = 0; j < p.fecs; j++) {
      const Bytes u = unit_of(static_cast<uint16_t>(p.frame - p.fecs + j));
      av.payload.insert(av.payload.end(), u.begin(), u.end());
    }
    return av;
  }

  void feed(const Packet& p, uint8_t version = 12) { feed_datagram(version, av_of(p)); }

  // A console stream of s sources and f copies per packet from frame `first`, skipping the
  // packets listed.
  void stream(uint16_t first, unsigned packets, unsigned s, unsigned f,
              const std::vector<unsigned>& lose = {}) {
    for (unsigned n = 0; n < packets; n++) {
      if (std::find(lose.begin(), lose.end(), n) != lose.end()) continue;
      feed({static_cast<uint16_t>(first + n * s), s, f});
    }
  }

  sim::LogCapture logs_;
  Log log_{};
  Session session_{};
  PacketStats stats_{};
  AudioReceiver receiver_{};
  std::vector<AudioHeader> headers_;
  std::vector<int> frames_;
  std::vector<int> haptics_;
};

TEST_F(AudioReceiverTest, PlayoutStartsWithTheThirdFrameFromTheOldestAndDropsLateOnes) {
  feed({5});
  feed({3});
  EXPECT_TRUE(frames_.empty());
  feed({4});
  EXPECT_EQ(frames_, (std::vector<int>{3, 4, 5}));
  feed({2});  // older than the next expected frame
  feed({5});  // delivered already
  EXPECT_EQ(frames_, (std::vector<int>{3, 4, 5}));
  // A gap with a newer frame buffered: the missing one is announced lost, playout goes on.
  feed({7});
  EXPECT_EQ(frames_, (std::vector<int>{3, 4, 5, kLost, 7}));
  feed({6});  // too late now
  feed({8});
  EXPECT_EQ(frames_, (std::vector<int>{3, 4, 5, kLost, 7, 8}));
}

// A frame far ahead costs at most about 200 ms of concealment, then playout resumes at it; a real
// loss of a few frames is concealed frame by frame.
TEST_F(AudioReceiverTest, AGapIsAnnouncedWithAtMost200msOfLostFrames) {
  struct Case {
    const char* name;
    uint32_t frame_size;  // samples at 48 kHz; 0: no stream info
    uint16_t next;        // the frame that arrives after 1, 2, 3
    size_t lost;
  };
  const Case cases[] = {
      {"two lost frames", 480, 6, 2},
      {"a jump far ahead, 10 ms frames", 480, 30004, 20},
      {"a jump far ahead, 20 ms frames", 960, 30004, 10},
      {"a jump far ahead before any stream info", 0, 30004, 20},
      {"a gap of exactly the bound", 480, 24, 20},
      {"a gap one past the bound", 480, 25, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audio_receiver_fini(&receiver_);
    ASSERT_EQ(audio_receiver_init(&receiver_, session_stream_view(&session_), &stats_), ErrorCode::Success);
    if (c.frame_size != 0) {
      AudioHeader header;
      audio_header_set(&header, 2, 16, 48000, c.frame_size);
      audio_receiver_stream_info(&receiver_, &header);
    }
    frames_.clear();
    stream(1, 3, 1, 0);
    feed({c.next});
    feed({static_cast<uint16_t>(c.next + 1)});
    std::vector<int> want = {1, 2, 3};
    want.insert(want.end(), c.lost, kLost);
    want.push_back(c.next);
    want.push_back(static_cast<uint16_t>(c.next + 1));
    EXPECT_EQ(frames_, want);
  }
}

TEST_F(AudioReceiverTest, EachFrameOnceWhateverTheRedundancy) {
  for (unsigned s : {1u, 2u, 3u}) {
    for (unsigned f : {0u, 1u, 2u, 4u}) {
      AudioHeader header;
      audio_header_set(&header, 2, 16, 48000, 480);
      audio_receiver_stream_info(&receiver_, &header);
      frames_.clear();
      stream(1, 10, s, f);
      std::vector<int> want;
      for (int i = 1; i <= static_cast<int>(10 * s); i++) want.push_back(i);
      EXPECT_EQ(frames_, want) << "s=" << s << " f=" << f;
    }
  }
  EXPECT_EQ(logs_.count("Audio AV Packet"), 0u) << logs_.dump();
}

TEST_F(AudioReceiverTest, OneCopyRepairsOneLostPacketButNotTwo) {
  stream(1, 10, 1, 1, {4});
  EXPECT_EQ(frames_, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  AudioHeader header;
  audio_header_set(&header, 2, 16, 48000, 480);
  audio_receiver_stream_info(&receiver_, &header);
  frames_.clear();
  stream(1, 10, 1, 1, {4, 5});  // frames 5 and 6: the copy in packet 7 brings 6 back
  EXPECT_EQ(frames_, (std::vector<int>{1, 2, 3, 4, kLost, 6, 7, 8, 9, 10}));
}

TEST_F(AudioReceiverTest, StartupSkipsCopiesBeforeFrameOneUntilAnIndexPasses32768) {
  // Copies of "frames" 0 and 65535 in the first packets would otherwise start playout there.
  stream(1, 3, 1, 2);
  EXPECT_EQ(frames_, (std::vector<int>{1, 2, 3}));

  // Past 32768 no copy is skipped, also once the index wraps to small values: packets 0 and 1
  // lost, packet 2 brings both back.
  AudioHeader header;
  audio_header_set(&header, 2, 16, 48000, 480);
  audio_receiver_stream_info(&receiver_, &header);
  frames_.clear();
  for (uint16_t f : {65533, 65534, 65535, 2, 3}) feed({f, 1, 2});
  EXPECT_EQ(frames_, (std::vector<int>{65531, 65532, 65533, 65534, 65535, 0, 1, 2, 3}));
}

TEST_F(AudioReceiverTest, FullBufferGivesTheNewestSlotToAnOlderFrame) {
  // Eight frames buffered before playout (as the stream's state can be left after a reset).
  auto fill = [&] {
    for (uint16_t i = 0; i < kAudioReceiverSlots; i++) {
      const Bytes u = unit_of(static_cast<uint16_t>(10 + i));
      auto* copy = static_cast<uint8_t*>(malloc(u.size()));
      memcpy(copy, u.data(), u.size());
      receiver_.slots[i] = AudioReceiverSlot{true, static_cast<uint16_t>(10 + i), copy, u.size()};
    }
    receiver_.slot_count = kAudioReceiverSlots;
    receiver_.playout_started = false;
    receiver_.startup = false;
  };
  fill();
  feed({18});  // the newest: dropped, and a dropped unit plays nothing out
  EXPECT_TRUE(frames_.empty());
  EXPECT_EQ(receiver_.slot_count, kAudioReceiverSlots);
  feed({9});  // older than the newest (17), which it replaces
  EXPECT_EQ(frames_, (std::vector<int>{9, 10, 11, 12, 13, 14, 15, 16}));
}

TEST_F(AudioReceiverTest, HapticFramesGoOutAtOnceInOrder) {
  feed({0, 1, 0, true});      // the last index starts at 0: dropped
  feed({40000, 1, 0, true});  // 32768 and up count as older than 0: dropped
  feed({1, 2, 0, true});
  feed({2, 1, 0, true});  // equal to the last delivered
  feed({5, 1, 0, true});
  feed({4, 1, 0, true});  // older
  feed({6, 1, 1, true});  // its copy of 5 is older too
  EXPECT_EQ(haptics_, (std::vector<int>{1, 2, 5, 6}));
  EXPECT_TRUE(frames_.empty());

  // Without a consumer haptic frames are dropped quietly.
  session_.haptics_sink = {};
  feed({7, 1, 0, true});
  EXPECT_EQ(haptics_.size(), 4u);
}

TEST_F(AudioReceiverTest, MalformedPacketsAreLoggedAndDropped) {
  struct Case {
    const char* name;
    void (*tweak)(sim::takion::AvPacket&);
    const char* message;
  } cases[] = {
      {"codec 4", [](sim::takion::AvPacket& av) { av.codec = 4; },
       "Received Audio Packet with unknown Codec"},
      {"total is not s + f", [](sim::takion::AvPacket& av) { av.unitsTotal = 3; },
       "Source Units + FEC Units != Total Units in Audio AV Packet"},
      {"one byte short", [](sim::takion::AvPacket& av) { av.payload.pop_back(); },
       "Audio AV Packet size mismatch 0xb vs 0xc"},
      {"unit size 0", [](sim::takion::AvPacket& av) { av.unitsFec &= 0xff; },
       "Audio AV Packet size mismatch 0xc vs 0"},
  };
  for (uint8_t version : {9, 12}) {
    for (const Case& c : cases) {
      logs_.clear();
      sim::takion::AvPacket av = av_of({1, 1, 1});
      c.tweak(av);
      feed_datagram(version, av);
      EXPECT_EQ(logs_.count(c.message), 1u) << c.name << "\n" << logs_.dump();
    }
  }
  // The parser never yields an empty payload; the receiver still refuses one.
  Bytes datagram;
  TakionAvPacket packet = test_support::parse_av_datagram(12, av_of({1}), datagram);
  packet.data_size = 0;
  logs_.clear();
  audio_receiver_av_packet(&receiver_, &packet);
  EXPECT_EQ(logs_.count("Audio AV Packet is empty"), 1u) << logs_.dump();

  EXPECT_TRUE(frames_.empty());
  uint64_t received = 0, lost = 0;
  packet_stats_get(&stats_, false, &received, &lost);
  EXPECT_EQ(received, 0u);  // dropped packets are not counted
}

TEST_F(AudioReceiverTest, PacketsAreCountedByFrameIndex) {
  stream(1, 6, 1, 1, {2, 3});
  uint64_t received = 0, lost = 0;
  packet_stats_get(&stats_, false, &received, &lost);
  EXPECT_EQ(received, 4u);
  EXPECT_EQ(lost, 2u);
}

TEST_F(AudioReceiverTest, StreamInfoLogsAnnouncesAndResets) {
  stream(1, 4, 1, 0);
  ASSERT_EQ(frames_.size(), 4u);
  const uint8_t wire[kAudioHeaderSize] = {2, 16, 0, 0, 0xBB, 0x80, 0, 0, 0x01, 0xE0, 0, 0, 0, 7};
  AudioHeader header;
  audio_header_load(&header, wire);
  audio_receiver_stream_info(&receiver_, &header);
  ASSERT_EQ(headers_.size(), 1u);
  EXPECT_EQ(headers_[0].channels, 2);
  EXPECT_EQ(headers_[0].bits, 16);
  EXPECT_EQ(headers_[0].rate, 48000u);
  EXPECT_EQ(headers_[0].frame_size, 480u);
  EXPECT_EQ(headers_[0].unknown, 7u);
  for (const char* line : {"Audio Header:", "  channels = 2", "  bits = 16", "  rate = 48000",
                           "  frame size = 480", "  unknown = 7"}) {
    EXPECT_TRUE(logs_.contains(line)) << line;
  }
  // Playout waits for three frames again and the startup rule applies again.
  frames_.clear();
  feed({1, 1, 2});
  feed({2, 1, 2});
  EXPECT_TRUE(frames_.empty());
  feed({3, 1, 2});
  EXPECT_EQ(frames_, (std::vector<int>{1, 2, 3}));
}

TEST(AudioHeader, WireFormIsBigEndianAndSaveInvertsLoad) {
  AudioHeader mic;
  audio_header_set(&mic, 1, 16, 48000, 480);
  uint8_t saved[kAudioHeaderSize];
  audio_header_save(&mic, saved);
  EXPECT_EQ(Bytes(saved, saved + kAudioHeaderSize),
            (Bytes{0x01, 0x10, 0x00, 0x00, 0xBB, 0x80, 0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x00, 0x01}));

  const uint8_t wire[kAudioHeaderSize] = {0xFF, 0x20, 0x12, 0x34, 0x56, 0x78, 0x9A,
                                          0xBC, 0xDE, 0xF0, 0x80, 0,    0,    1};
  AudioHeader loaded;
  audio_header_load(&loaded, wire);
  EXPECT_EQ(loaded.channels, 0xFF);
  EXPECT_EQ(loaded.rate, 0x12345678u);
  EXPECT_EQ(loaded.frame_size, 0x9ABCDEF0u);
  EXPECT_EQ(loaded.unknown, 0x80000001u);
  audio_header_save(&loaded, saved);
  EXPECT_EQ(Bytes(saved, saved + kAudioHeaderSize), Bytes(wire, wire + kAudioHeaderSize));
}

}  // namespace
}  // namespace core
