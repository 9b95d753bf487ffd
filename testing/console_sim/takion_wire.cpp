/*
 * Builds and reads datagrams byte by byte in big-endian order, whatever the host's own order. A
 * message packet is made inside out: a body builder fills the chunk body, message() puts both
 * headers before it, and sign() can then find the fields through authFieldsOf() and fill in the
 * MAC, which the builders leave zero. Packets carry only the low half of a key position;
 * KeyPosWidener restores the upper half from the highest position accepted so far.
 */
#include "testing/console_sim/takion_wire.h"

namespace sim::takion {

// The caller checks the length first: offset + 2 must not exceed bytes.size().
uint16_t readBe16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

uint32_t readBe32(std::span<const uint8_t> bytes, size_t offset) {
  // The shifted bytes are widened first: a uint8_t promotes to signed int, where a top byte of
  // 0x80 or more would reach the sign bit.
  return static_cast<uint32_t>(bytes[offset]) << 24 | static_cast<uint32_t>(bytes[offset + 1]) << 16 |
         static_cast<uint32_t>(bytes[offset + 2]) << 8 | bytes[offset + 3];
}

void writeBe16(std::span<uint8_t> bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<uint8_t>(value >> 8);
  bytes[offset + 1] = static_cast<uint8_t>(value);
}

void writeBe32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

std::optional<AuthFields> authFieldsOf(uint8_t packetType) {
  switch (packetType) {
    case kMessage:
      return AuthFields{5, 9, true};
    case kVideo:
    case kAudio:
      return AuthFields{10, 14, false};
    case kCongestion:
      return AuthFields{7, 11, true};
    case kFeedbackHistory:
    case kFeedbackState:
      return AuthFields{8, 4, false};
    default:
      return std::nullopt;
  }
}

std::vector<uint8_t> message(uint32_t tag, uint32_t keyPos, uint8_t chunkType, uint8_t chunkFlags,
                             std::span<const uint8_t> body) {
  std::vector<uint8_t> out(kMessageHeaderSize + kChunkHeaderSize + body.size());
  out[0] = kMessage;
  writeBe32(out, 1, tag);
  writeBe32(out, 9, keyPos);
  out[13] = chunkType;
  out[14] = chunkFlags;
  // The length counts the chunk header too: a 16-byte INIT body gives 20 here and a 33-byte
  // datagram. The field holds bodies of up to 65531 bytes.
  writeBe16(out, 15, static_cast<uint16_t>(kChunkHeaderSize + body.size()));
  std::copy(body.begin(), body.end(), out.begin() + 17);
  return out;
}

std::vector<uint8_t> initBody(uint32_t tag, uint32_t window, uint16_t outbound, uint16_t inbound,
                              uint32_t tsn) {
  std::vector<uint8_t> out(16);
  writeBe32(out, 0, tag);
  writeBe32(out, 4, window);
  writeBe16(out, 8, outbound);
  writeBe16(out, 10, inbound);
  writeBe32(out, 12, tsn);
  return out;
}

std::vector<uint8_t> initAckBody(uint32_t tag, uint32_t window, uint16_t outbound, uint16_t inbound,
                                 uint32_t tsn, const Cookie& cookie) {
  std::vector<uint8_t> out = initBody(tag, window, outbound, inbound, tsn);
  out.insert(out.end(), cookie.begin(), cookie.end());
  return out;
}

std::vector<uint8_t> dataBody(uint32_t tsn, uint16_t channel, std::optional<uint8_t> dataType,
                              std::span<const uint8_t> payload) {
  // Bytes 6 and 7 stay zero. The type byte lands at 8; without it the payload starts there.
  std::vector<uint8_t> out(8);
  writeBe32(out, 0, tsn);
  writeBe16(out, 4, channel);
  if (dataType) out.push_back(*dataType);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> dataAckBody(uint32_t cumulativeTsn, uint32_t window, uint16_t gapBlocks,
                                 uint16_t duplicates) {
  std::vector<uint8_t> out(12);
  writeBe32(out, 0, cumulativeTsn);
  writeBe32(out, 4, window);
  writeBe16(out, 8, gapBlocks);
  writeBe16(out, 10, duplicates);
  return out;
}

// With last_ at 0xfffffff0, a low half of 0x10 is more than 2^31 behind, so it becomes
// 0x100000010. Once that is accepted, 0xfffffff0 maps back to the cycle before. last_ stays
// unchanged here, so a position can be widened before it is verified.
uint64_t KeyPosWidener::widen(uint32_t low) const {
  const uint32_t lastLow = static_cast<uint32_t>(last_);
  uint64_t high = last_ >> 32;
  if (low < lastLow && lastLow - low > 0x80000000u)
    ++high;  // the low half wrapped forward
  else if (low > lastLow && low - lastLow > 0x80000000u && high > 0)
    --high;  // a position from before the last wrap
  return high << 32 | low;
}

void KeyPosWidener::accept(uint64_t keyPos) {
  if (keyPos > last_) last_ = keyPos;
}

size_t avHeaderSize(uint8_t version, const AvPacket& packet) {
  size_t size = packet.video ? 21 : (version == 7 ? 18 : 19);
  if (packet.extension) size += 3;
  if (!packet.video && version == 12) size += 1;  // the marker
  return size;
}

std::vector<uint8_t> avDatagram(uint8_t version, const AvPacket& packet, uint32_t keyPos) {
  const size_t headerSize = avHeaderSize(version, packet);
  std::vector<uint8_t> out(headerSize + packet.payload.size());
  out[0] = static_cast<uint8_t>((packet.video ? kVideo : kAudio) | (packet.extension ? kAvExtensionBit : 0));
  writeBe16(out, 1, packet.packetIndex);
  writeBe16(out, 3, packet.frameIndex);
  uint32_t unitWord;
  if (packet.video || version == 7) {
    // unitIndex 3, unitsTotal 10 and unitsFec 2 give 0x00602402 here and 0x03090002 in the layout
    // below. The masks keep a large value out of its neighbour's bits.
    unitWord = static_cast<uint32_t>(packet.unitIndex & 0x7ff) << 21 |
               static_cast<uint32_t>((packet.unitsTotal - 1) & 0x7ff) << 10 | (packet.unitsFec & 0x3ffu);
  } else {
    unitWord = static_cast<uint32_t>(packet.unitIndex & 0xff) << 24 |
               static_cast<uint32_t>((packet.unitsTotal - 1) & 0xff) << 16 | packet.unitsFec;
  }
  writeBe32(out, 5, unitWord);
  out[9] = packet.codec;
  writeBe32(out, 14, keyPos);
  // `at` has to end at headerSize: version-12 audio with an extension goes 18, 19, 22, 23, and the
  // payload starts at 23.
  size_t at = 18;
  if (packet.video) {
    writeBe16(out, 18, packet.videoWord);
    out[20] = static_cast<uint8_t>(packet.adaptiveStreamIndex << 5);
    at = 21;
  } else if (version != 7) {
    out[18] = packet.audioByte;
    at = 19;
  }
  if (packet.extension) {
    std::copy(packet.extensionBytes.begin(), packet.extensionBytes.end(),
              out.begin() + static_cast<ptrdiff_t>(at));
    at += 3;
  }
  if (!packet.video && version == 12) out[at++] = packet.marker;
  std::copy(packet.payload.begin(), packet.payload.end(), out.begin() + static_cast<ptrdiff_t>(at));
  return out;
}

}  // namespace sim::takion
