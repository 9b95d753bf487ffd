/*
 * Encodes a sine tone into Opus frames of one fixed byte size and joins them, with copies of
 * earlier frames, into AV packets. AudioPacketStream asks its OpusFrames for the frames a packet
 * needs, and audioPacket checks their sizes and writes the unit counts. An Opus encoder carries
 * state from one frame to the next, so OpusFrames encodes strictly in index order and keeps each
 * result; a copy is then byte for byte the frame sent before. referenceDecode goes the other way,
 * through one decoder for the whole sequence.
 */
#include "testing/console_sim/audio_packets.h"

#include <opus/opus.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace sim::audio {
namespace {

// The unit size has eight bits of `unitsFec`, so 255 is the largest it can express.
constexpr size_t kMaxUnitBytes = 255;
constexpr size_t kMaxUnits = 15;  // four bits each for s and f
// Far below the int16_t limit of 32767, so the rounded samples cannot overflow.
constexpr double kToneAmplitude = 8000;

// The caller owns the encoder and must destroy it. VBR is switched off so that frames come out at
// a constant size.
OpusEncoder* makeEncoder(const OpusSettings& settings) {
  int error = OPUS_OK;
  OpusEncoder* encoder =
      opus_encoder_create(settings.rate, settings.channels, OPUS_APPLICATION_AUDIO, &error);
  if (error != OPUS_OK) throw std::runtime_error(std::string("opus_encoder_create: ") + opus_strerror(error));
  if (opus_encoder_ctl(encoder, OPUS_SET_BITRATE(settings.bitrate)) != OPUS_OK ||
      opus_encoder_ctl(encoder, OPUS_SET_VBR(0)) != OPUS_OK) {
    opus_encoder_destroy(encoder);
    throw std::runtime_error("opus encoder refuses the bit rate");
  }
  return encoder;
}

// One frame at the constant size: a hard-CBR encoder already writes it, padding makes sure.
Bytes encode(OpusEncoder* encoder, const std::vector<int16_t>& pcm, int frameSize, size_t frameBytes) {
  // The buffer's size is also the limit given to the encoder, so a frame can come out shorter than
  // frameBytes but not longer.
  Bytes out(frameBytes);
  const int written =
      opus_encode(encoder, pcm.data(), frameSize, out.data(), static_cast<opus_int32>(out.size()));
  if (written < 1) throw std::runtime_error(std::string("opus_encode: ") + opus_strerror(written));
  // Padding works in place and leaves the audio of the packet unchanged.
  if (static_cast<size_t>(written) != frameBytes &&
      opus_packet_pad(out.data(), written, static_cast<opus_int32>(frameBytes)) != OPUS_OK)
    throw std::runtime_error("opus_packet_pad failed");
  return out;
}

// Most significant byte first: 48000 (0x0000BB80) is appended as 00 00 BB 80.
void putBe32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Reads four bytes from `at` without a bounds check, so the caller checks the length first. The
// casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a signed
// int.
uint32_t be32(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
         static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

}  // namespace

Bytes headerBytes(const AudioHeader& header) {
  Bytes out{header.channels, header.bits};
  putBe32(out, header.rate);
  putBe32(out, header.frameSize);
  putBe32(out, header.unknown);
  return out;
}

// Only the length is checked, the values are taken as they are. The offsets 2, 6 and 10 follow
// from two single bytes and then 32-bit fields.
std::optional<AudioHeader> parseHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() != kHeaderSize) return std::nullopt;
  return AudioHeader{bytes[0], bytes[1], be32(bytes, 2), be32(bytes, 6), be32(bytes, 10)};
}

takion::AvPacket audioPacket(uint16_t frameIndex, std::span<const Bytes> sources,
                             std::span<const Bytes> copies, bool haptics) {
  if (sources.empty() || sources.size() > kMaxUnits || copies.size() > kMaxUnits)
    throw std::invalid_argument("an audio packet holds 1 to 15 source units and 0 to 15 copies");
  // The first source unit sets the size that the loop below holds the other units to.
  const size_t unitBytes = sources[0].size();
  if (unitBytes == 0 || unitBytes > kMaxUnitBytes)
    throw std::invalid_argument("audio units are 1 to 255 bytes long");
  takion::AvPacket packet;
  packet.video = false;
  packet.frameIndex = frameIndex;
  packet.unitsTotal = static_cast<uint16_t>(sources.size() + copies.size());
  // Two sources and one copy of 160 bytes give 2 | 1 << 4 | 160 << 8 = 0xA012, with `unitsTotal`
  // 3.
  packet.unitsFec = static_cast<uint16_t>(sources.size() | copies.size() << 4 | unitBytes << 8);
  packet.codec = kOpusCodec;
  packet.marker = haptics ? kHapticsMarker : 0;
  for (std::span<const Bytes> units : {sources, copies})
    for (const Bytes& unit : units) {
      if (unit.size() != unitBytes) throw std::invalid_argument("audio units of one packet have one size");
      packet.payload.insert(packet.payload.end(), unit.begin(), unit.end());
    }
  return packet;
}

// The default settings give 64000 * 480 / 48000 / 8 = 80 bytes. The product is taken in 64 bits so
// that it does not overflow an int.
OpusFrames::OpusFrames(OpusSettings settings)
    : settings_(settings),
      frameBytes_(static_cast<size_t>(int64_t{settings.bitrate} * settings.frameSize / settings.rate / 8)) {
  if (frameBytes_ == 0 || frameBytes_ > kMaxUnitBytes)
    throw std::invalid_argument("Opus frames of " + std::to_string(frameBytes_) + " bytes do not fit a unit");
  // Silence gets a separate encoder, because encoding it with encoder_ would change the state the
  // tone's first frame starts from.
  OpusEncoder* quiet = makeEncoder(settings_);
  try {
    silence_ =
        encode(quiet, std::vector<int16_t>(static_cast<size_t>(settings_.frameSize * settings_.channels)),
               settings_.frameSize, frameBytes_);
  } catch (...) {
    // The destructor does not run when a constructor throws, so this encoder is released by hand.
    // For the same reason encoder_ is created last, when nothing after it can fail.
    opus_encoder_destroy(quiet);
    throw;
  }
  opus_encoder_destroy(quiet);
  encoder_ = makeEncoder(settings_);
}

OpusFrames::~OpusFrames() { opus_encoder_destroy(encoder_); }

// Encodes all frames up to n that are not there yet: frame(5) on a new object encodes 0 to 5. A
// later call that adds frames can move the vector's elements, so copy the result if it has to
// outlast such a call.
const Bytes& OpusFrames::frame(uint64_t n) {
  while (frames_.size() <= n)
    frames_.push_back(encode(encoder_, input(frames_.size()), settings_.frameSize, frameBytes_));
  return frames_[n];
}

std::vector<int16_t> OpusFrames::input(uint64_t n) const {
  std::vector<int16_t> pcm(static_cast<size_t>(settings_.frameSize * settings_.channels));
  for (int i = 0; i < settings_.frameSize; ++i) {
    // Time counts from the start of the tone, not of the frame, so the sine runs on without a jump
    // between frames. Sample 0 of frame 2 is at 960 / 48000 = 0.02 s.
    const double t =
        static_cast<double>(n * static_cast<uint64_t>(settings_.frameSize) + static_cast<uint64_t>(i)) /
        settings_.rate;
    for (int channel = 0; channel < settings_.channels; ++channel) {
      const double pitch = kTonePitches[static_cast<size_t>(channel) % kTonePitches.size()];
      pcm[static_cast<size_t>(i * settings_.channels + channel)] =
          static_cast<int16_t>(std::lround(kToneAmplitude * std::sin(2 * std::numbers::pi * pitch * t)));
    }
  }
  return pcm;
}

AudioPacketStream::AudioPacketStream(OpusSettings settings, unsigned sourceUnits, unsigned fecUnits,
                                     uint16_t firstFrameIndex)
    : frames_(settings), sourceUnits_(sourceUnits), fecUnits_(fecUnits), first_(firstFrameIndex) {
  // Wrong counts fail here and not at the first packet; zero source units would also make packet()
  // divide by zero.
  if (sourceUnits == 0 || sourceUnits > kMaxUnits || fecUnits > kMaxUnits)
    throw std::invalid_argument("an audio packet holds 1 to 15 source units and 0 to 15 copies");
}

takion::AvPacket AudioPacketStream::packet(uint64_t n) {
  std::vector<Bytes> sources;
  for (uint64_t i = 0; i < sourceUnits_; ++i) sources.push_back(frames_.frame(n + i));
  std::vector<Bytes> copies;
  for (uint64_t j = 0; j < fecUnits_; ++j) {
    // Comparing before subtracting keeps n - back from wrapping. With two copies, packet(1) has
    // back = 2, which is silence, then back = 1, which is frame 0.
    const uint64_t back = fecUnits_ - j;  // copy j is frame n - f + j
    copies.push_back(back > n ? frames_.silence() : frames_.frame(n - back));
  }
  takion::AvPacket out = audioPacket(frameIndexOf(n), sources, copies);
  // With two source units, n = 6 gives packet index 3. Indexes run without repeats when n moves in
  // steps of sourceUnits_, as in next().
  out.packetIndex = static_cast<uint16_t>(n / sourceUnits_);
  return out;
}

takion::AvPacket AudioPacketStream::next() {
  takion::AvPacket out = packet(next_);
  // Moves on only after packet() has succeeded, so a throw leaves the position where it was.
  next_ += sourceUnits_;
  return out;
}

AudioHeader AudioPacketStream::header() const {
  const OpusSettings& settings = frames_.settings();
  return AudioHeader{static_cast<uint8_t>(settings.channels), 16, static_cast<uint32_t>(settings.rate),
                     static_cast<uint32_t>(settings.frameSize), 1};
}

std::vector<int16_t> referenceDecode(const OpusSettings& settings,
                                     const std::vector<std::optional<Bytes>>& frames) {
  int error = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(settings.rate, settings.channels, &error);
  if (error != OPUS_OK) throw std::runtime_error(std::string("opus_decoder_create: ") + opus_strerror(error));
  std::vector<int16_t> pcm;
  std::vector<int16_t> buffer(static_cast<size_t>(settings.frameSize * settings.channels));
  for (const std::optional<Bytes>& frame : frames) {
    // For a lost frame, null data with length 0 makes libopus conceal exactly frameSize samples,
    // so the output keeps its timing.
    const int samples =
        opus_decode(decoder, frame ? frame->data() : nullptr,
                    frame ? static_cast<opus_int32>(frame->size()) : 0, buffer.data(), settings.frameSize, 0);
    if (samples < 0) {
      opus_decoder_destroy(decoder);
      throw std::runtime_error(std::string("opus_decode: ") + opus_strerror(samples));
    }
    // opus_decode counts samples per channel, hence the multiplication for interleaved data.
    pcm.insert(pcm.end(), buffer.begin(), buffer.begin() + samples * settings.channels);
  }
  opus_decoder_destroy(decoder);
  return pcm;
}

}  // namespace sim::audio
