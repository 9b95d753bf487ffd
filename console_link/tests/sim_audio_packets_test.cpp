// The console simulator's audio: the audio header's wire form, the unit layout of audio and
// haptics packets at versions 9 and 12, constant-size Opus frames that libopus decodes back to
// the tone, and the order of frames and copies in a stream of packets.
#include "testing/console_sim/audio_packets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using sim::audio::AudioPacketStream;
using sim::audio::OpusFrames;
using sim::audio::OpusSettings;

// Concatenates the parts in order with nothing between them, so an expected payload can be written
// as the list of its units.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(SimAudioPackets, WritesAndReadsTheAudioHeader) {
  const sim::audio::AudioHeader microphone{1, 16, 48000, 480, 1};
  // The first two fields take one byte each and the other three are big-endian 32-bit words: 48000
  // is 0xBB80 and 480 is 0x1E0, which makes 14 bytes.
  const Bytes wire = {0x01, 0x10, 0x00, 0x00, 0xBB, 0x80, 0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(sim::audio::headerBytes(microphone), wire);
  EXPECT_EQ(sim::audio::parseHeader(wire), microphone);
  // These values fill all four bytes of the last two words, so a field narrowed on either way
  // would not come back equal.
  const sim::audio::AudioHeader odd{3, 24, 1234, 0x01020304, 0xA0B0C0D0};
  EXPECT_EQ(sim::audio::parseHeader(sim::audio::headerBytes(odd)), odd);
  // The length must be exactly 14: one byte less or one more gives no header.
  EXPECT_FALSE(sim::audio::parseHeader(Bytes(13)));
  EXPECT_FALSE(sim::audio::parseHeader(Bytes(15)));
}

TEST(SimAudioPackets, PacksSourceUnitsThenCopiesIntoTheUnitWord) {
  const std::vector<Bytes> sources = {{1, 1, 1}, {2, 2, 2}};
  const std::vector<Bytes> copies = {{9, 9, 9}};
  const auto audio = sim::audio::audioPacket(0x1234, sources, copies);
  EXPECT_FALSE(audio.video);
  EXPECT_EQ(audio.codec, 5);
  EXPECT_EQ(audio.unitsTotal, 3);
  // The source count sits in the low four bits, the copies in the next four and the unit size in
  // the upper byte: 2 | 1 << 4 | 3 << 8 is 0x0312.
  EXPECT_EQ(audio.unitsFec, 0x0312);  // s 2, f 1, u 3
  EXPECT_EQ(audio.payload, (Bytes{1, 1, 1, 2, 2, 2, 9, 9, 9}));

  // Version 9: the unit word is unit index 0, total - 1 = 2, then the 16 packed bits; one byte at
  // 18, the payload at 19. Version 12 adds the marker (2 for haptics) before the payload.
  const Bytes head = {0x03, 0x00, 0x00, 0x12, 0x34, 0x00, 0x02, 0x03, 0x12, 0x05,
                      0,    0,    0,    0,    0,    0,    0,    0,    0x00};
  EXPECT_EQ(sim::takion::avDatagram(9, audio, 0), join({head, audio.payload}));
  EXPECT_EQ(sim::takion::avDatagram(12, audio, 0), join({head, {0x00}, audio.payload}));
  const auto haptics = sim::audio::audioPacket(0x1234, sources, copies, true);
  // Haptics differ from audio in the marker alone; the head, codec byte included, and the payload
  // stay the same.
  EXPECT_EQ(sim::takion::avDatagram(12, haptics, 0), join({head, {0x02}, audio.payload}));

  // A unit of an acceptable size, so that a row built from it is refused for its count or for the
  // mismatch with its neighbour.
  const Bytes unit(80, 7);
  const struct {
    const char* name;
    std::vector<Bytes> sources;
    std::vector<Bytes> copies;
  } refused[] = {
      {"no source unit", {}, {unit}},
      {"16 source units", std::vector<Bytes>(16, unit), {}},
      {"16 copies", {unit}, std::vector<Bytes>(16, unit)},
      {"empty units", {Bytes{}}, {}},
      {"units of 256 bytes", {Bytes(256, 1)}, {}},
      {"units of two sizes", {unit}, {Bytes(79, 1)}},
  };
  for (const auto& c : refused)
    EXPECT_THROW(sim::audio::audioPacket(1, c.sources, c.copies), std::invalid_argument) << c.name;
  // The largest packet the unit word can describe: both counts at 15 and the size at 255 fill all
  // 16 bits.
  EXPECT_NO_THROW(sim::audio::audioPacket(1, std::vector<Bytes>(15, Bytes(255, 1)),
                                          std::vector<Bytes>(15, Bytes(255, 2))));
}

TEST(SimAudioPackets, OpusFramesHaveOneSizeAndDecodeToTheTone) {
  const struct {
    OpusSettings settings;
    // Bit rate times frame duration, in bytes: 64000 * 480 / 48000 / 8 is 80, and 96000 * 240 /
    // 48000 / 8 is 60.
    size_t frameBytes;
  } cases[] = {
      {{2, 48000, 480, 64000}, 80},
      {{1, 48000, 960, 32000}, 80},
      {{2, 48000, 240, 96000}, 60},
  };
  for (const auto& c : cases) {
    OpusFrames frames(c.settings);
    EXPECT_EQ(frames.frameBytes(), c.frameBytes);
    // Silence takes the place of a copy inside a packet, where units of two sizes are refused, so
    // it must be as long as a real frame.
    EXPECT_EQ(frames.silence().size(), c.frameBytes);
    std::vector<std::optional<Bytes>> stream;
    for (uint64_t n = 0; n < 20; ++n) {
      EXPECT_EQ(frames.frame(n).size(), c.frameBytes) << n;
      stream.push_back(frames.frame(n));
    }
    stream[10].reset();  // lost: concealed
    const std::vector<int16_t> pcm = sim::audio::referenceDecode(c.settings, stream);
    const size_t perFrame = static_cast<size_t>(c.settings.frameSize * c.settings.channels);
    // The lost frame still yields a full frame of samples; dropping it would leave 19 frames and
    // shift the ones after it.
    ASSERT_EQ(pcm.size(), 20 * perFrame);
    // After the codec's start-up, each decoded frame carries the tone's energy (amplitude 8000:
    // RMS about 5657), the concealed one included.
    for (size_t n = 5; n < 20; ++n) {
      double sum = 0;
      for (size_t i = 0; i < perFrame; ++i) sum += double(pcm[n * perFrame + i]) * pcm[n * perFrame + i];
      EXPECT_GT(std::sqrt(sum / perFrame), 2000.0)
          << "frame " << n << " of " << c.settings.channels << " channels";
    }
  }
  // 640 bytes exceed the 255 that a unit's size byte can hold.
  EXPECT_THROW(OpusFrames({2, 48000, 480, 512000}), std::invalid_argument);  // 640-byte frames
  EXPECT_THROW(OpusFrames({2, 1234, 12, 64000}), std::runtime_error);        // a rate Opus refuses
}

TEST(SimAudioPackets, AStreamCarriesEachFrameThenCopiesOfTheFBeforeIt) {
  AudioPacketStream single({}, 1, 1);
  // The expected payloads come from the stream's own encoder, which must return the same bytes
  // when a frame is asked for again.
  OpusFrames& frames = single.frames();
  const auto first = single.next();
  EXPECT_EQ(first.frameIndex, 1);
  EXPECT_EQ(first.packetIndex, 0);
  // Nothing precedes frame 0, so silence fills the copy's place and the packet keeps its two
  // units.
  EXPECT_EQ(first.payload, join({frames.frame(0), frames.silence()}));
  const auto second = single.next();
  EXPECT_EQ(second.frameIndex, 2);
  EXPECT_EQ(second.packetIndex, 1);
  EXPECT_EQ(second.payload, join({frames.frame(1), frames.frame(0)}));
  EXPECT_EQ(single.position(), 2u);

  // Three source frames and two copies per packet; frame 0 gets index 65534, so the 16-bit index
  // wraps within the next packet.
  AudioPacketStream triple({}, 3, 2, 65534);
  OpusFrames& tripleFrames = triple.frames();
  const auto opening = triple.packet(0);
  EXPECT_EQ(opening.frameIndex, 65534);
  EXPECT_EQ(opening.unitsFec, 3 | 2 << 4 | 80 << 8);
  EXPECT_EQ(opening.payload, join({tripleFrames.frame(0), tripleFrames.frame(1), tripleFrames.frame(2),
                                   tripleFrames.silence(), tripleFrames.silence()}));
  // The argument is the number of the packet's first source frame, not of the packet: frame 3 at
  // three frames per packet gives packet index 1.
  const auto later = triple.packet(3);
  EXPECT_EQ(later.frameIndex, 1);  // 65534 + 3, 16-bit
  EXPECT_EQ(later.packetIndex, 1);
  // The copies are the two frames just before frame 3, older first; frame 0 is already out of
  // their reach.
  EXPECT_EQ(later.payload, join({tripleFrames.frame(3), tripleFrames.frame(4), tripleFrames.frame(5),
                                 tripleFrames.frame(1), tripleFrames.frame(2)}));
  EXPECT_EQ(triple.header(), (sim::audio::AudioHeader{2, 16, 48000, 480, 1}));
  EXPECT_THROW(AudioPacketStream({}, 0, 1), std::invalid_argument);
}

}  // namespace
