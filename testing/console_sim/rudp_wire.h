// Reliable-UDP datagrams as the console writes and reads them (the internet path's transport for
// the session request, the registration and the control channel). Pure functions over bytes;
// `RudpPeer` is built from them and tests use them to hand-build the client's datagrams.
//
// A datagram is messages laid end to end. Each message: 0 size word (big-endian; bits 11..0 the
// message length, header included; bits 15..12 flags, 0xC from a client), 2 the bytes
// 24 4F 24 4F, 6 the type (its high byte is the subtype), 8 data. The data of a numbered message
// begins with the sender's counter; the value that acknowledges it is that counter plus one.
//
//   auto init = sim::rudp::encode({{sim::rudp::kInitRequest, sim::rudp::initBlock(600, 0x8001)}});
//   auto decoded = sim::rudp::decode(datagram);       // every message, as the console read it
//   decoded.messages[0].counter                        // data bytes 0-1, when present
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::rudp {

// Message types (header bytes 6-7); the high byte is the subtype.
enum Type : uint16_t {
  kInitRequest = 0x8030,
  kInitResponse = 0xD000,
  kCookieRequest = 0x9030,
  kCookieResponse = 0xA030,
  kSessionMessage = 0x2030,
  kCtrlMessage = 0x0230,
  kAck = 0x2430,
  kTakionSwitchAck = 0x242E,
  kFinish = 0xC000,
  kUnknownType = 0x022F,
};

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kMaxLength = 0x0FFF;  // what the size word's 12 bits can say
inline constexpr uint8_t kClientFlags = 0xC;  // bits 15..12 of every client size word
inline constexpr std::array<uint8_t, 4> kMagic = {0x24, 0x4F, 0x24, 0x4F};
inline constexpr size_t kInitBlockSize = 14;
inline constexpr std::array<uint8_t, 2> kAckTail = {0x00, 0x92};
// The switch-to-stream-connection message: a Ctrl Message of 26 data bytes, the counter, these
// eight bytes, then 16 random bytes.
inline constexpr std::array<uint8_t, 8> kSwitchBytes = {0x00, 0x00, 0x00, 0x10, 0x00, 0x0D, 0x00, 0x00};
inline constexpr size_t kSwitchDataSize = 26;

constexpr uint8_t subtypeOf(uint16_t type) { return static_cast<uint8_t>(type >> 8); }

// One message to write.
struct Message {
  uint16_t type = kCtrlMessage;
  std::vector<uint8_t> data;
  uint8_t flags = kClientFlags;  // size word bits 15..12
  // Size word length to write instead of 8 + data size (its low 12 bits are written); for
  // datagrams that misstate their length.
  std::optional<size_t> length = std::nullopt;
};

// The datagram of the messages in order. A length above 4,095 keeps only its low 12 bits, as
// the size word can say no more.
std::vector<uint8_t> encode(std::span<const Message> messages);
std::vector<uint8_t> encode(const Message& message);

// One message as read from a datagram, the way a receiver reads it: the length is the size
// word's low 12 bits; a length above 8 carries that many data bytes less 8, or what the datagram
// still holds; a length of 8 or less carries no data and the next message follows the header.
struct DecodedMessage {
  uint16_t sizeWord = 0;
  bool magic = false;  // bytes 2-5 were 24 4F 24 4F
  uint16_t type = 0;
  uint8_t subtype = 0;
  std::vector<uint8_t> data;
  bool cut = false;                 // the length ran past the end of the datagram
  std::optional<uint16_t> counter;  // data bytes 0-1
  std::optional<uint16_t> second;   // data bytes 2-3 (the acknowledged counter of a Session
                                    // Message, an Ack or a console's 0x12/0x26/0x36 message)

  uint8_t flags() const { return static_cast<uint8_t>(sizeWord >> 12); }
  size_t length() const { return sizeWord & kMaxLength; }
};

struct DecodedDatagram {
  std::vector<DecodedMessage> messages;
  size_t trailing = 0;    // 1 to 7 bytes after the last message, ignored
  bool tooShort = false;  // under 8 bytes: no message at all
};

DecodedDatagram decode(std::span<const uint8_t> datagram);

// The 14-byte init block of an Init Request (and the start of a Cookie Request's data).
std::vector<uint8_t> initBlock(uint16_t counter, uint32_t tag);
struct InitBlock {
  uint16_t counter = 0;
  uint32_t tag = 0;
  std::string problem;  // empty when the fixed bytes are as they must be
};
// None when the data is shorter than the block.
std::optional<InitBlock> readInitBlock(std::span<const uint8_t> data);

// Data of the messages the console and the client send.
std::vector<uint8_t> counterData(uint16_t counter, std::span<const uint8_t> rest = {});
std::vector<uint8_t> ackData(uint16_t counter, uint16_t acknowledged);  // 6 bytes, ends 00 92
// A client's Session Message (counter, acknowledged) followed by its Ctrl Message (counter,
// payload): the datagram of one HTTP request.
std::vector<uint8_t> sessionDatagram(uint16_t counter, uint16_t acknowledged,
                                     std::span<const uint8_t> payload);

// The data of a console's control-carrying message of `subtype` with the control frame at its
// place: 0x02 and 0x36 (and any other subtype) after the counter; 0x12 after the counter, the
// acknowledged counter and four zero bytes; 0x26 after the counter, the acknowledged counter and
// two zero bytes.
std::vector<uint8_t> controlData(uint8_t subtype, uint16_t counter, uint16_t acknowledged,
                                 std::span<const uint8_t> frame);
// Where a control frame begins in the data of that subtype.
size_t controlOffset(uint8_t subtype);

bool isSwitchData(std::span<const uint8_t> data);

// The name of a type as the client's logs give it ("Init Request", …; "Unknown Message Type 0x…"
// for others).
std::string typeName(uint16_t type);

// Serial order of the 16-bit counters: p is at or before s (exactly 0x8000 apart: neither).
bool atOrBefore(uint16_t p, uint16_t s);

}  // namespace sim::rudp
