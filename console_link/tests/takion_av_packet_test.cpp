// AV header parsers for protocol versions 7, 9 and 12 and the version-7 formatter: sizes, payload
// offsets, unit words, key positions, and every short or long input under the sanitizers.
#include "console_link/core/takion/takion_av_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace core {
namespace {

using Bytes = std::vector<uint8_t>;

// Pins down the byte layout that the AV header parsers and the version 7 formatter share. The
// table and field tests fill a datagram with a filler byte, set the few bytes that matter and pass
// it through one helper that picks the parser for the version. A successful parse leaves a packet
// whose data pointer points into the datagram, so the buffer has to outlive the packet. From
// version 9 on, a parse also reads and advances the key state, so tests that check key positions
// prepare it before parsing.
enum Version { V7, V9, V12 };

// Version 7 has its own entry point, while 9 and 12 share one whose first argument is true for 12.
// An empty vector may give a null data pointer, so the parsers must look at the size before they
// read byte 0.
ErrorCode parse(Version version, TakionAvPacket* packet, KeyState* key_state, const Bytes& buf) {
  if (version == V7) return takion_parse_av_header_v7(packet, key_state, buf.data(), buf.size());
  return takion_parse_av_header(version == V12, packet, key_state, buf.data(), buf.size());
}

// A datagram of size bytes: byte 0, unit word at 5, key position at 14, a marker at marker_at.
Bytes datagram(uint8_t byte0, size_t size, size_t marker_at = 0, uint8_t marker = 0) {
  // The filler is nonzero, so fields a test leaves alone hold 0xee bytes and not zeros.
  Bytes buf(size, 0xee);
  if (size > 0) buf[0] = byte0;
  // A marker_at of 0 means no marker, as that offset belongs to byte0; an offset past the end is
  // ignored.
  if (marker_at != 0 && marker_at < size) buf[marker_at] = marker;
  return buf;
}

TEST(TakionAvPacket, SizesAndPayloadOffsets) {
  struct Case {
    Version version;
    uint8_t byte0;
    size_t size;
    ErrorCode result;
    size_t payload_offset;
  };
  // Neighbouring rows one byte apart pin the smallest accepted size. That size is not always the
  // payload offset plus one: version 9 video without an extension puts its payload at 21, yet 24
  // bytes are refused and 25 accepted. Version 12 audio with an extension is accepted at 23 with
  // its payload at 23, so it is empty.
  const Case cases[] = {
      // Version 7: at least the header; an empty payload is fine.
      {V7, 3, 17, ErrorCode::BufTooSmall, 0},
      {V7, 3, 18, ErrorCode::Success, 18},
      {V7, 0x13, 20, ErrorCode::BufTooSmall, 0},
      {V7, 0x13, 21, ErrorCode::Success, 21},
      {V7, 2, 20, ErrorCode::BufTooSmall, 0},
      {V7, 2, 21, ErrorCode::Success, 21},
      {V7, 0x12, 24, ErrorCode::Success, 24},
      {V7, 0x12, 30, ErrorCode::Success, 24},
      // Version 9.
      {V9, 3, 19, ErrorCode::BufTooSmall, 0},
      {V9, 3, 20, ErrorCode::Success, 19},
      {V9, 0x13, 22, ErrorCode::BufTooSmall, 0},
      {V9, 0x13, 23, ErrorCode::Success, 22},
      {V9, 2, 24, ErrorCode::BufTooSmall, 0},
      {V9, 2, 25, ErrorCode::Success, 21},
      {V9, 0x12, 24, ErrorCode::BufTooSmall, 0},
      {V9, 0x12, 25, ErrorCode::Success, 24},
      // Version 12: audio has a marker byte after the header and extension.
      {V12, 3, 20, ErrorCode::BufTooSmall, 0},
      {V12, 3, 21, ErrorCode::Success, 20},
      {V12, 0x13, 22, ErrorCode::BufTooSmall, 0},
      {V12, 0x13, 23, ErrorCode::Success, 23},
      {V12, 2, 24, ErrorCode::BufTooSmall, 0},
      {V12, 2, 25, ErrorCode::Success, 21},
      {V12, 0x12, 28, ErrorCode::Success, 24},
      // Not an AV packet, or nothing at all.
      {V9, 0, 40, ErrorCode::InvalidData, 0},
      {V7, 5, 40, ErrorCode::InvalidData, 0},
      {V12, 6, 40, ErrorCode::InvalidData, 0},
      {V12, 3, 0, ErrorCode::BufTooSmall, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " byte0 " << int(c.byte0) << " size "
                                    << c.size);
    const Bytes buf = datagram(c.byte0, c.size);
    TakionAvPacket packet;
    KeyState key_state;
    key_state_init(&key_state);
    ASSERT_EQ(parse(c.version, &packet, &key_state, buf), c.result);
    // After a refused parse the packet's fields carry no promise, so only the result is compared.
    if (c.result != ErrorCode::Success) continue;
    // The low four bits of byte0 give the kind, 2 for video and 3 for audio, and 0x10 flags the
    // extension: 0x12 is video with an extension.
    EXPECT_EQ(packet.is_video, (c.byte0 & 0xf) == 2);
    EXPECT_EQ(packet.has_extension, (c.byte0 & 0x10) != 0);
    EXPECT_EQ(packet.data, buf.data() + c.payload_offset);
    EXPECT_EQ(packet.data_size, c.size - c.payload_offset);
  }
}

TEST(TakionAvPacket, HapticsMarkerAtVersion12) {
  struct Case {
    uint8_t byte0;
    size_t size;
    size_t marker_at;
    uint8_t marker;
    bool haptics;
  };
  // The marker sits at 19, or at 22 once the three extension bytes push it back, and only the
  // value 2 means haptics. In the last row the 2 falls inside the extension and offset 22 still
  // holds the filler.
  const Case cases[] = {
      {3, 21, 19, 2, true},
      {3, 21, 19, 1, false},
      {0x13, 30, 22, 2, true},
      {0x13, 30, 19, 2, false},  // with the extension the marker is behind it
  };
  for (const Case& c : cases) {
    const Bytes buf = datagram(c.byte0, c.size, c.marker_at, c.marker);
    TakionAvPacket packet;
    KeyState key_state;
    key_state_init(&key_state);
    ASSERT_EQ(parse(V12, &packet, &key_state, buf), ErrorCode::Success);
    EXPECT_EQ(packet.is_haptics, c.haptics) << int(c.byte0) << " " << c.marker_at;
  }
  // Version 9 has no marker.
  const Bytes buf = datagram(3, 21, 19, 2);
  TakionAvPacket packet;
  KeyState key_state;
  key_state_init(&key_state);
  ASSERT_EQ(parse(V9, &packet, &key_state, buf), ErrorCode::Success);
  EXPECT_FALSE(packet.is_haptics);
  // Version 9 audio payload starts at 19, so the byte that version 12 takes as the marker counts
  // as payload here: 21 - 19 = 2.
  EXPECT_EQ(packet.data_size, 2u);
}

TEST(TakionAvPacket, UnitWordsByKindAndVersion) {
  Bytes audio = datagram(3, 24);
  const uint8_t word[] = {1, 2, 0, 5};
  memcpy(audio.data() + 5, word, 4);
  TakionAvPacket packet;
  KeyState key_state;
  key_state_init(&key_state);

  // Version 9 audio reads the word by bytes: index 1, then 2 stored as the total minus one, giving
  // 3, then 5.
  ASSERT_EQ(parse(V9, &packet, &key_state, audio), ErrorCode::Success);
  EXPECT_EQ(packet.unit_index, 1);
  EXPECT_EQ(packet.units_in_frame_total, 3);
  EXPECT_EQ(packet.units_in_frame_fec, 5);

  // The same bytes as 0x01020005 in the 11/11/10 split: the top 11 bits give 8, the next 11 give
  // 128 and so a total of 129, the low 10 give 5.
  ASSERT_EQ(parse(V7, &packet, &key_state, audio), ErrorCode::Success);
  EXPECT_EQ(packet.unit_index, 8);
  EXPECT_EQ(packet.units_in_frame_total, 129);
  EXPECT_EQ(packet.units_in_frame_fec, 5);

  // Video uses the 11/11/10 split in every version, plus the fields behind the key position.
  Bytes video = datagram(2, 30);
  // The all-ones unit word takes each part to its maximum: 2047, 2047 + 1 = 2048 and 1023. The key
  // position is at 14 to 17, and the video-only fields take up 18 to 20.
  const uint8_t video_header[] = {2, 0x12, 0x34, 0xab, 0xcd, 0xff, 0xff, 0xff, 0xff, 0x07, 0,
                                  0, 0,    0,    0x00, 0x00, 0x10, 0x00, 0xbe, 0xef, 0xa5};
  memcpy(video.data(), video_header, sizeof(video_header));
  for (Version version : {V7, V9, V12}) {
    // Starting afresh keeps a position committed by an earlier parse from widening 0x1000 to
    // something larger.
    key_state_init(&key_state);
    ASSERT_EQ(parse(version, &packet, &key_state, video), ErrorCode::Success);
    EXPECT_EQ(packet.packet_index, 0x1234);
    EXPECT_EQ(packet.frame_index, 0xabcd);
    EXPECT_EQ(packet.unit_index, 2047);
    EXPECT_EQ(packet.units_in_frame_total, 2048);
    EXPECT_EQ(packet.units_in_frame_fec, 1023);
    EXPECT_EQ(packet.codec, 7);
    EXPECT_EQ(packet.video_word_18, 0xbeef);
    EXPECT_EQ(packet.adaptive_stream_index, 5);
    EXPECT_EQ(packet.key_pos, 0x1000u);
  }
}

TEST(TakionAvPacket, KeyPositionWidenedAndCommittedFromVersion9) {
  Bytes buf = datagram(3, 24);
  const uint8_t key_pos[] = {0x00, 0x00, 0x00, 0x20};
  memcpy(buf.data() + 14, key_pos, 4);
  TakionAvPacket packet;
  KeyState key_state;
  key_state_init(&key_state);
  // The committed position is just below a 32-bit wrap, so low bits of 0x20 must be read as the
  // next span: 0x200000020, not 0x100000020.
  key_state_commit(&key_state, 0x1fffffff0);

  // Version 7 reports the 32 bits as they arrive and leaves the key state untouched.
  ASSERT_EQ(parse(V7, &packet, &key_state, buf), ErrorCode::Success);
  EXPECT_EQ(packet.key_pos, 0x20u);
  EXPECT_EQ(key_state.prev, 0x1fffffff0u);

  for (Version version : {V9, V12}) {
    // A successful parse moves prev forward, so the earlier position is committed again before
    // each version.
    key_state_commit(&key_state, 0x1fffffff0);
    ASSERT_EQ(parse(version, &packet, &key_state, buf), ErrorCode::Success);
    EXPECT_EQ(packet.key_pos, 0x200000020u);
    EXPECT_EQ(key_state.prev, 0x200000020u);
  }
}

TEST(TakionAvPacket, Version7FormatterWritesWhatTheParserReads) {
  TakionAvPacket in{};
  in.is_video = false;
  in.packet_index = 0x0102;
  in.frame_index = 0x0304;
  in.unit_index = 9;
  in.units_in_frame_total = 2048;
  in.codec = 255;
  in.key_pos = 0x1122334455667788;
  uint8_t buf[32];
  size_t header = 0;
  ASSERT_EQ(takion_format_av_header_v7(buf, sizeof(buf), &header, &in), ErrorCode::Success);
  ASSERT_EQ(header, 18u);
  // The unit word is 9 << 21 | 2047 << 10 | 0 = 0x013ffc00, with the total stored minus one. Only
  // the low 32 bits of the key position fit.
  const uint8_t expected[] = {3,    1, 2, 3, 4, 0x01, 0x3f, 0xfc, 0x00,
                              0xff, 0, 0, 0, 0, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(0, memcmp(buf, expected, sizeof(expected)));

  for (bool video : {false, true}) {
    for (bool extension : {false, true}) {
      in.is_video = video;
      in.has_extension = extension;
      in.units_in_frame_fec = 17;
      // An audio header has no room for these two fields, so the parser must report them as 0.
      in.video_word_18 = video ? 0xbeef : 0;
      in.adaptive_stream_index = video ? 6 : 0;
      // Refilling the buffer exposes bytes the formatter fails to write, such as the last
      // extension byte, which must be 0.
      memset(buf, 0xaa, sizeof(buf));
      ASSERT_EQ(takion_format_av_header_v7(buf, sizeof(buf), &header, &in), ErrorCode::Success);
      EXPECT_EQ(header, (video ? 21u : 18u) + (extension ? 3u : 0u));
      TakionAvPacket out;
      // Passing exactly the header length leaves an empty payload. Version 7 does no widening, so
      // it can be called without a key state.
      ASSERT_EQ(takion_parse_av_header_v7(&out, nullptr, buf, header), ErrorCode::Success);
      EXPECT_EQ(out.data_size, 0u);
      EXPECT_EQ(out.is_video, video);
      EXPECT_EQ(out.has_extension, extension);
      EXPECT_EQ(out.packet_index, in.packet_index);
      EXPECT_EQ(out.frame_index, in.frame_index);
      EXPECT_EQ(out.unit_index, in.unit_index);
      EXPECT_EQ(out.units_in_frame_total, in.units_in_frame_total);
      EXPECT_EQ(out.units_in_frame_fec, in.units_in_frame_fec);
      EXPECT_EQ(out.codec, in.codec);
      EXPECT_EQ(out.key_pos, 0x55667788u);
      EXPECT_EQ(out.video_word_18, in.video_word_18);
      EXPECT_EQ(out.adaptive_stream_index, in.adaptive_stream_index);
      if (extension) {
        EXPECT_EQ(buf[header - 1], 0);
      }
    }
  }

  // Too little room: the header length is still reported, nothing is written.
  memset(buf, 0xaa, sizeof(buf));
  in.is_video = true;
  in.has_extension = true;
  // Video with an extension needs 21 + 3 = 24 bytes, so 23 is one short.
  EXPECT_EQ(takion_format_av_header_v7(buf, 23, &header, &in), ErrorCode::BufTooSmall);
  EXPECT_EQ(header, 24u);
  EXPECT_EQ(buf[0], 0xaa);
}

// Every size up to past the longest header, with random bytes, in a buffer of exactly that size
// so the sanitizers see any read beyond it.
TEST(TakionAvPacket, ParsersStayInsideAnyBuffer) {
  // The fixed seed makes a failing size and round repeatable.
  std::mt19937 rng(7);
  for (size_t size = 0; size <= 64; size++) {
    for (int round = 0; round < 64; round++) {
      auto buf = std::make_unique<uint8_t[]>(size);
      for (size_t i = 0; i < size; i++) buf[i] = static_cast<uint8_t>(rng());
      // Even rounds cycle byte 0 through 0x12, 0x13, 0x02 and 0x03 so that the parsers get past
      // the kind check; odd rounds keep the random byte.
      if (size > 0 && round % 2 == 0)
        buf[0] = static_cast<uint8_t>(2 + round % 4 / 2) | (round % 8 < 4 ? 0x10 : 0);
      TakionAvPacket packet;
      KeyState key_state;
      key_state_init(&key_state);
      for (int version = 0; version < 3; version++) {
        ErrorCode err = version == 0
                            ? takion_parse_av_header_v7(&packet, &key_state, buf.get(), size)
                            : takion_parse_av_header(version == 2, &packet, &key_state, buf.get(), size);
        if (err == ErrorCode::Success) {
          ASSERT_GE(packet.data, buf.get());
          // Whatever the header length, an accepted payload must run exactly to the end of the
          // buffer.
          ASSERT_EQ(packet.data + packet.data_size, buf.get() + size);
        }
      }
      size_t header = 0;
      // Four successive rounds cover video and audio, each with and without the extension, needing
      // 21, 24, 18 and 21 bytes. The result is ignored, since small sizes are meant to be refused
      // and only writes outside the buffer matter.
      packet.has_extension = round % 2;
      packet.is_video = round % 4 < 2;
      takion_format_av_header_v7(buf.get(), size, &header, &packet);
    }
  }
}

}  // namespace
}  // namespace core
