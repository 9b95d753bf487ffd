// The console's audio and haptics: the 14-byte audio header of the stream info, Opus frames of a
// test tone encoded with libopus at a constant bit rate (every frame the same size), and the AV
// packets that carry them (type 3, sent with TakionPeer::sendAv, whose version, 9 or 12, lays out
// the header).
//
// An audio packet of frame index F carries s source units, frames F .. F + s - 1, then f FEC
// units, copies of frames F - f .. F - 1, every unit u bytes; its unit word says s in bits 0-3 of
// `unitsFec`, f in bits 4-7 and u in bits 8-15, and `unitsTotal` is s + f. Codec 5. At version 12
// the marker byte 2 makes it a haptics packet.
//
//   sim::audio::AudioPacketStream stream({}, 1, 1);   // 48 kHz stereo, 480 samples, 64 kbit/s
//   info.streamInfo->audioHeader = sim::audio::headerBytes(stream.header());
//   for (int i = 0; i < 50; ++i) peer.sendAv(stream.next());  // frames 1, 2, … with one copy each
//   stream.frames().frame(0);   // the Opus bytes of frame index 1, for a reference decode
//
// Malformed packets (wrong codec, empty, unit counts or sizes that disagree) are made by editing
// the fields of a packet this returns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/console_sim/takion_wire.h"

struct OpusEncoder;

namespace sim::audio {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kOpusCodec = 5;
inline constexpr uint8_t kHapticsMarker = 2;
inline constexpr size_t kHeaderSize = 14;

// The stream's audio format; `unknown` is 1 in what consoles and clients send.
struct AudioHeader {
  uint8_t channels = 2;
  uint8_t bits = 16;
  uint32_t rate = 48000;
  uint32_t frameSize = 480;  // samples per channel in one frame
  uint32_t unknown = 1;
  bool operator==(const AudioHeader&) const = default;
};

// Wire form: channels, bits, then rate, frame size and unknown as big-endian 32-bit values.
Bytes headerBytes(const AudioHeader& header);
std::optional<AudioHeader> parseHeader(std::span<const uint8_t> bytes);  // exactly 14 bytes

// One audio (or, with `haptics`, haptics) packet of frame index `frameIndex`: the source units
// then the copies, all of one size from 1 to 255 bytes; 1 to 15 source units, 0 to 15 copies.
// Throws std::invalid_argument otherwise. Packet index 0 (set it as needed).
takion::AvPacket audioPacket(uint16_t frameIndex, std::span<const Bytes> sources,
                             std::span<const Bytes> copies, bool haptics = false);

struct OpusSettings {
  int channels = 2;
  int rate = 48000;
  int frameSize = 480;  // samples per channel
  int bitrate = 64000;  // bits per second: frames of bitrate * frameSize / rate / 8 bytes
};

// The tone's pitch of each channel in Hz: 440 on the left (and on a mono stream's one channel),
// 1,000 on the right; further channels take them in turn.
inline constexpr std::array<double, 2> kTonePitches = {440.0, 1000.0};

// Opus frames of the test tone (kTonePitches), encoded in order on first use and kept. Throws
// std::runtime_error when libopus refuses the settings, std::invalid_argument when a frame would not fit a
// unit (more than 255 bytes).
class OpusFrames {
 public:
  explicit OpusFrames(OpusSettings settings = {});
  ~OpusFrames();
  OpusFrames(const OpusFrames&) = delete;
  OpusFrames& operator=(const OpusFrames&) = delete;

  const OpusSettings& settings() const { return settings_; }
  size_t frameBytes() const { return frameBytes_; }
  // Frame n of the tone (n from 0).
  const Bytes& frame(uint64_t n);
  // A frame of silence of the same size, from an encoder of its own.
  const Bytes& silence() const { return silence_; }
  // The interleaved samples frame n was encoded from.
  std::vector<int16_t> input(uint64_t n) const;

 private:
  OpusSettings settings_;
  size_t frameBytes_ = 0;
  OpusEncoder* encoder_ = nullptr;
  std::vector<Bytes> frames_;
  Bytes silence_;
};

// The console's audio stream: frame n of the tone has frame index first + n (16-bit). Each
// packet carries s frames and copies of the f before them; copies of frames before frame 0 are
// silence (what a stream's first packets carry below frame index `first`).
class AudioPacketStream {
 public:
  AudioPacketStream(OpusSettings settings, unsigned sourceUnits, unsigned fecUnits,
                    uint16_t firstFrameIndex = 1);

  // The packet whose source units are frames n .. n + s - 1; packet index n / s.
  takion::AvPacket packet(uint64_t n);
  // Packets in order: frames 0 .. s - 1, then s .. 2s - 1, …
  takion::AvPacket next();
  // The stream frame the next call of next() starts with.
  uint64_t position() const { return next_; }

  uint16_t frameIndexOf(uint64_t n) const { return static_cast<uint16_t>(first_ + n); }
  AudioHeader header() const;
  OpusFrames& frames() { return frames_; }

 private:
  OpusFrames frames_;
  unsigned sourceUnits_;
  unsigned fecUnits_;
  uint16_t first_;
  uint64_t next_ = 0;
};

// Decodes frames with libopus, as a plain client does: a frame that is none is concealed
// (decoded without data). Returns the interleaved samples of every frame in order.
std::vector<int16_t> referenceDecode(const OpusSettings& settings,
                                     const std::vector<std::optional<Bytes>>& frames);

}  // namespace sim::audio
