// Takion datagrams as the console writes and reads them: big-endian fields at fixed offsets, the
// MAC and key-position fields of each packet type, and the key positions a packet consumes.
// Pure functions over bytes; `TakionPeer` is built from them and tests use them to hand-build
// datagrams.
//
// Message packet (type 0): 0 type, 1 receiver's tag, 5 MAC, 9 key position (low 32 bits),
// 13 chunk type, 14 chunk flags, 15 chunk length (4 + body), 17 body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim::takion {

enum PacketType : uint8_t {
  kMessage = 0,
  kFeedbackHistory = 1,
  kVideo = 2,
  kAudio = 3,
  kCongestion = 5,
  kFeedbackState = 6,
};

enum ChunkType : uint8_t {
  kData = 0,
  kInit = 1,
  kInitAck = 2,
  kDataAck = 3,
  kCookie = 0x0a,
  kCookieAck = 0x0b,
};

inline constexpr size_t kMessageHeaderSize = 13;  // before the chunk
inline constexpr size_t kChunkHeaderSize = 4;     // type, flags, length
inline constexpr size_t kInitSize = 33;
inline constexpr size_t kInitAckSize = 65;
inline constexpr size_t kCookieSize = 49;
inline constexpr size_t kCookieAckSize = 17;
inline constexpr size_t kDataAckSize = 29;
inline constexpr size_t kCongestionSize = 15;
inline constexpr size_t kFeedbackHeaderSize = 12;
inline constexpr size_t kCookieLength = 32;
inline constexpr uint32_t kWindow = 102400;  // a_rwnd
inline constexpr uint8_t kAvExtensionBit = 0x10;

using Cookie = std::array<uint8_t, kCookieLength>;

uint16_t readBe16(std::span<const uint8_t> bytes, size_t offset);
uint32_t readBe32(std::span<const uint8_t> bytes, size_t offset);
void writeBe16(std::span<uint8_t> bytes, size_t offset, uint16_t value);
void writeBe32(std::span<uint8_t> bytes, size_t offset, uint32_t value);

// Key positions a sent packet of `length` bytes consumes: the length plus its remainder
// modulo 16 (not rounded up to 16). DATA counts its payload, DATA_ACK (29) and congestion (15)
// the datagram, feedback the datagram length plus 4.
constexpr uint64_t keyPosAdvance(uint64_t length) { return length + length % 16; }

// Where a packet type keeps its MAC and key position, and whether the key position is zeroed
// while the MAC is computed. None for types without authentication fields.
struct AuthFields {
  size_t macOffset;
  size_t keyPosOffset;
  bool keyPosZeroed;
};
std::optional<AuthFields> authFieldsOf(uint8_t packetType);

// A message packet with a zero MAC: header, chunk header and body.
std::vector<uint8_t> message(uint32_t tag, uint32_t keyPos, uint8_t chunkType, uint8_t chunkFlags,
                             std::span<const uint8_t> body);

// Chunk bodies.
std::vector<uint8_t> initBody(uint32_t tag, uint32_t window, uint16_t outbound, uint16_t inbound,
                              uint32_t tsn);
std::vector<uint8_t> initAckBody(uint32_t tag, uint32_t window, uint16_t outbound, uint16_t inbound,
                                 uint32_t tsn, const Cookie& cookie);
// A whole DATA chunk (with the data-type byte) or, without dataType, a continuation fragment.
std::vector<uint8_t> dataBody(uint32_t tsn, uint16_t channel, std::optional<uint8_t> dataType,
                              std::span<const uint8_t> payload);
std::vector<uint8_t> dataAckBody(uint32_t cumulativeTsn, uint32_t window, uint16_t gapBlocks = 0,
                                 uint16_t duplicates = 0);

// Zeroes the MAC field (and the key-position field where the type says so), computes `tag` over
// the datagram and writes it into the MAC field, restoring the key position. `tag` receives the
// datagram as it must be authenticated. False for a type or length without the fields.
template <typename TagFn>
bool sign(std::span<uint8_t> datagram, TagFn&& tag) {
  if (datagram.empty()) return false;
  const auto fields = authFieldsOf(datagram[0] & 0x0f);
  if (!fields || datagram.size() < fields->macOffset + 4 || datagram.size() < fields->keyPosOffset + 4)
    return false;
  std::array<uint8_t, 4> keyPos{};
  for (size_t i = 0; i < 4; ++i) {
    datagram[fields->macOffset + i] = 0;
    keyPos[i] = datagram[fields->keyPosOffset + i];
    if (fields->keyPosZeroed) datagram[fields->keyPosOffset + i] = 0;
  }
  const std::array<uint8_t, 4> mac = tag(std::span<const uint8_t>(datagram));
  for (size_t i = 0; i < 4; ++i) {
    datagram[fields->keyPosOffset + i] = keyPos[i];
    datagram[fields->macOffset + i] = mac[i];
  }
  return true;
}

// 32-bit serial order: a is after b when (a - b) mod 2^32 lies in 1 .. 2^31 - 1.
constexpr bool tsnAfter(uint32_t a, uint32_t b) {
  const uint32_t d = a - b;
  return d != 0 && d < 0x80000000u;
}

// Widens received 32-bit key positions to 64 bits against the last accepted one.
class KeyPosWidener {
 public:
  uint64_t widen(uint32_t low) const;
  // Accepts a verified position (only moves forward).
  void accept(uint64_t keyPos);
  uint64_t last() const { return last_; }

 private:
  uint64_t last_ = 0;
};

// The AV packets the console sends (types 2 and 3). Versions 7, 9 and 12.
struct AvPacket {
  bool video = true;
  uint16_t packetIndex = 0;
  uint16_t frameIndex = 0;
  // Unit word. Video (and audio at version 7): unitIndex 11 bits, unitsTotal - 1 11 bits, unitsFec
  // 10 bits. Audio at 9 and 12: unitIndex 8 bits, unitsTotal - 1 8 bits, unitsFec 16 bits.
  uint16_t unitIndex = 0;
  uint16_t unitsTotal = 1;  // with the 1 added, as receivers read it
  uint16_t unitsFec = 0;
  uint8_t codec = 0;
  uint16_t videoWord = 0;           // video offset 18, not interpreted by receivers
  uint8_t adaptiveStreamIndex = 0;  // video byte 20, bits 5-7
  uint8_t audioByte = 0;            // audio offset 18 at versions 9 and 12
  bool extension = false;           // byte 0 bit 4: three bytes follow the header
  std::array<uint8_t, 3> extensionBytes{};
  uint8_t marker = 0;            // version-12 audio: 2 = haptics
  std::vector<uint8_t> payload;  // plaintext
};

// Header length with extension and marker: where the payload starts.
size_t avHeaderSize(uint8_t version, const AvPacket& packet);
// The datagram with a zero MAC and the key position's low 32 bits; the payload as given.
std::vector<uint8_t> avDatagram(uint8_t version, const AvPacket& packet, uint32_t keyPos);

}  // namespace sim::takion
