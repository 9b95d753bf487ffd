// Wire layout of Takion datagrams: packet and chunk types, field offsets and sizes, where the MAC
// and the 32-bit key position travel, and how much key position each sent packet consumes.
//
// Every multi-byte field is big-endian. One datagram carries one packet; a message packet carries
// exactly one chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/byte_order.h"

namespace core {

// Low four bits of byte 0.
enum class TakionPacketType : uint8_t {
  Control = 0,  // message packet: one chunk
  FeedbackHistory = 1,
  Video = 2,
  Audio = 3,
  Congestion = 5,
  FeedbackState = 6,
};

enum class TakionChunkType : uint8_t {
  Data = 0,
  Init = 1,
  InitAck = 2,
  DataAck = 3,
  Cookie = 0x0a,
  CookieAck = 0x0b,
};

inline constexpr uint8_t kTakionPacketTypeMask = 0x0f;
// Byte 0 of an AV packet: three bytes that belong to no field follow the fixed header.
inline constexpr uint8_t kTakionAvExtensionFlag = 0x10;
inline constexpr size_t kTakionAvExtensionSize = 3;

// Message packet (type 0).
inline constexpr size_t kTakionMessageTagOffset = 1;
inline constexpr size_t kTakionMessageMacOffset = 5;
inline constexpr size_t kTakionMessageKeyPosOffset = 9;
inline constexpr size_t kTakionMessageChunkOffset = 13;  // chunk type, flags, length, body
inline constexpr size_t kTakionChunkHeaderSize = 4;
inline constexpr size_t kTakionChunkBodyOffset = kTakionMessageChunkOffset + kTakionChunkHeaderSize;

// DATA chunk: TSN, channel, two zero bytes, data type, payload; a continuation fragment has no
// data-type byte.
inline constexpr uint8_t kTakionDataFlagComplete = 1;
inline constexpr size_t kTakionDataHeaderSize = 26;
inline constexpr size_t kTakionDataFragmentHeaderSize = 25;

inline constexpr uint32_t kTakionARwnd = 102400;
inline constexpr uint16_t kTakionStreams = 100;
inline constexpr size_t kTakionCookieLength = 32;  // opaque, from INIT_ACK to COOKIE
// Datagram sizes of the handshake and acknowledgement packets.
inline constexpr size_t kTakionInitPacketSize = 33;
inline constexpr size_t kTakionInitAckPacketSize = 65;
inline constexpr size_t kTakionCookiePacketSize = 49;
inline constexpr size_t kTakionCookieAckPacketSize = 17;
inline constexpr size_t kTakionDataAckPacketSize = 29;

// AV packets (types 2 and 3).
inline constexpr size_t kTakionAvMacOffset = 10;
inline constexpr size_t kTakionAvKeyPosOffset = 14;
inline constexpr size_t kTakionAvVideoHeaderSize = 21;
inline constexpr size_t kTakionAvAudioHeaderSizeV7 = 18;
inline constexpr size_t kTakionAvAudioHeaderSize = 19;  // versions 9 and 12
inline constexpr uint8_t kTakionAvHapticsMarker = 2;

// Congestion report (type 5).
inline constexpr size_t kTakionCongestionSize = 15;
inline constexpr size_t kTakionCongestionMacOffset = 7;
inline constexpr size_t kTakionCongestionKeyPosOffset = 11;

// Feedback packets (types 1 and 6): the payload from byte 12 is encrypted.
inline constexpr size_t kTakionFeedbackKeyPosOffset = 4;
inline constexpr size_t kTakionFeedbackMacOffset = 8;
inline constexpr size_t kTakionFeedbackHeaderSize = 12;

inline constexpr size_t kTakionMacSize = 4;

// Key position a sent packet consumes: its counted length plus that length modulo 16 (not the
// length rounded up). DATA chunks count their payload only, feedback packets their length plus 4.
constexpr uint64_t takion_key_pos_consumed(uint64_t length) { return length + length % 16; }

// Where the MAC and the key position of a packet type lie, and whether the key position field
// takes part in the MAC: message, AV and congestion packets. False for other types.
struct TakionAuthFields {
  size_t mac_offset;
  size_t key_pos_offset;
  bool key_pos_in_mac;
};
bool takion_auth_fields(uint8_t packet_type, TakionAuthFields* fields);

// A congestion report: a word that is always 0, then the received and lost counts.
struct TakionCongestionPacket {
  uint16_t word_0;
  uint16_t received;
  uint16_t lost;
};

// Writes the 15-byte congestion report with a zero MAC and the low 32 bits of key_pos.
void takion_format_congestion(uint8_t buf[kTakionCongestionSize], const TakionCongestionPacket& packet,
                              uint64_t key_pos);

}  // namespace core
