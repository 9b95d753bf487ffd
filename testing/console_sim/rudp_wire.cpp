/*
 * Turns transport messages into datagram bytes and back, and builds the data parts those messages
 * carry. Every 16-bit value goes through one big-endian writer and one reader, so both directions
 * agree on byte order. Builders such as initBlock, ackData and controlData return only a message's
 * data; encode then puts the header in front and joins several messages into one datagram.
 * Decoding does not reject malformed input but reports it in the result, so a caller has to look
 * at those marks. The functions keep no state between calls.
 */
#include "testing/console_sim/rudp_wire.h"

#include <algorithm>
#include <cstdio>

namespace sim::rudp {
namespace {

constexpr std::array<uint8_t, 4> kInitFixed = {0x0B, 0x01, 0x01, 0x00};
constexpr std::array<uint8_t, 2> kInitFixed2 = {0x01, 0x00};
constexpr std::array<uint8_t, 2> kInitTail = {0x05, 0x82};

void putBe16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// Does no bounds check: the caller must have made sure that at + 1 lies inside bytes.
uint16_t be16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

std::vector<uint8_t> encode(std::span<const Message> messages) {
  std::vector<uint8_t> out;
  for (const Message& m : messages) {
    // An explicit length replaces the computed one in the size word only; the data below is still
    // written whole, which lets a test misstate a length. The mask keeps the length out of the
    // four flag bits above it.
    const size_t length = m.length.value_or(kHeaderSize + m.data.size()) & kMaxLength;
    putBe16(out, static_cast<uint16_t>((m.flags & 0x0F) << 12 | length));
    out.insert(out.end(), kMagic.begin(), kMagic.end());
    putBe16(out, m.type);
    out.insert(out.end(), m.data.begin(), m.data.end());
  }
  return out;
}

std::vector<uint8_t> encode(const Message& message) { return encode(std::span(&message, 1)); }

DecodedDatagram decode(std::span<const uint8_t> datagram) {
  DecodedDatagram out;
  if (datagram.size() < kHeaderSize) {
    out.tooShort = true;
    return out;
  }
  size_t at = 0;
  // Each round consumes at least a header, so the loop ends even when a message states length 0.
  // The subtraction cannot wrap, because at never moves past the end.
  while (datagram.size() - at >= kHeaderSize) {
    DecodedMessage m;
    m.sizeWord = be16(datagram, at);
    m.magic = std::equal(kMagic.begin(), kMagic.end(), datagram.begin() + static_cast<ptrdiff_t>(at + 2));
    m.type = be16(datagram, at + 6);
    m.subtype = subtypeOf(m.type);
    at += kHeaderSize;
    const size_t left = datagram.size() - at;
    // A stated length no larger than the header gives a message without data, and the next header
    // is read right behind it.
    if (m.length() > kHeaderSize) {
      const size_t wanted = m.length() - kHeaderSize;
      // With 20 data bytes stated and 12 left, the 12 are kept and cut is set.
      const size_t taken = std::min(wanted, left);
      m.cut = taken < wanted;
      m.data.assign(datagram.begin() + static_cast<ptrdiff_t>(at),
                    datagram.begin() + static_cast<ptrdiff_t>(at + taken));
      at += taken;
    }
    // Filled in by position whatever the type is, and left unset when the data is too short.
    if (m.data.size() >= 2) m.counter = be16(m.data, 0);
    if (m.data.size() >= 4) m.second = be16(m.data, 2);
    out.messages.push_back(std::move(m));
  }
  out.trailing = datagram.size() - at;
  return out;
}

// Layout: counter at 0, fixed bytes at 2 to 7, tag at 8 to 11, tail at 12 and 13. A tag of
// 0x11223344 goes out as 11 22 33 44.
std::vector<uint8_t> initBlock(uint16_t counter, uint32_t tag) {
  std::vector<uint8_t> out;
  putBe16(out, counter);
  out.insert(out.end(), kInitFixed.begin(), kInitFixed.end());
  out.insert(out.end(), kInitFixed2.begin(), kInitFixed2.end());
  putBe16(out, static_cast<uint16_t>(tag >> 16));
  putBe16(out, static_cast<uint16_t>(tag));
  out.insert(out.end(), kInitTail.begin(), kInitTail.end());
  return out;
}

// Returns no value only when the data is too short; wrong constant bytes still give a block, with
// the first mismatch in problem. Bytes after the block are ignored here, so a cookie behind it
// must be checked by the caller.
std::optional<InitBlock> readInitBlock(std::span<const uint8_t> data) {
  if (data.size() < kInitBlockSize) return std::nullopt;
  InitBlock block;
  block.counter = be16(data, 0);
  block.tag = static_cast<uint32_t>(be16(data, 8)) << 16 | be16(data, 10);
  if (!std::equal(kInitFixed.begin(), kInitFixed.end(), data.begin() + 2) ||
      !std::equal(kInitFixed2.begin(), kInitFixed2.end(), data.begin() + 6)) {
    block.problem = "fixed bytes 2-7 are not 0b 01 01 00 01 00";
  } else if (!std::equal(kInitTail.begin(), kInitTail.end(), data.begin() + 12)) {
    block.problem = "bytes 12-13 are not 05 82";
  }
  return block;
}

std::vector<uint8_t> counterData(uint16_t counter, std::span<const uint8_t> rest) {
  std::vector<uint8_t> out;
  out.reserve(2 + rest.size());
  putBe16(out, counter);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<uint8_t> ackData(uint16_t counter, uint16_t acknowledged) {
  std::vector<uint8_t> out;
  putBe16(out, counter);
  putBe16(out, acknowledged);
  out.insert(out.end(), kAckTail.begin(), kAckTail.end());
  return out;
}

std::vector<uint8_t> sessionDatagram(uint16_t counter, uint16_t acknowledged,
                                     std::span<const uint8_t> payload) {
  std::vector<uint8_t> session;
  putBe16(session, counter);
  putBe16(session, acknowledged);
  // Both messages carry the same counter, which the peer checks when it pairs them.
  const Message messages[] = {{kSessionMessage, std::move(session)},
                              {kCtrlMessage, counterData(counter, payload)}};
  return encode(messages);
}

size_t controlOffset(uint8_t subtype) {
  switch (subtype) {
    case 0x12:
      return 8;
    case 0x26:
      return 6;
    default:
      return 2;
  }
}

// Subtypes whose frame starts at offset 2 have no room for acknowledged, so it is ignored for
// them.
std::vector<uint8_t> controlData(uint8_t subtype, uint16_t counter, uint16_t acknowledged,
                                 std::span<const uint8_t> frame) {
  std::vector<uint8_t> out;
  putBe16(out, counter);
  const size_t offset = controlOffset(subtype);
  if (offset > 2) {
    putBe16(out, acknowledged);
    // Zero-fills from byte 4 up to the frame: four bytes for 0x12, two for 0x26.
    out.resize(offset, 0);
  }
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

bool isSwitchData(std::span<const uint8_t> data) {
  // The size test comes first so that the comparison never reads past short data; the leading two
  // counter bytes are not compared.
  return data.size() == kSwitchDataSize &&
         std::equal(kSwitchBytes.begin(), kSwitchBytes.end(), data.begin() + 2);
}

std::string typeName(uint16_t type) {
  switch (type) {
    case kInitRequest:
      return "Init Request";
    case kInitResponse:
      return "Init Response";
    case kCookieRequest:
      return "Cookie Request";
    case kCookieResponse:
      return "Cookie Response";
    case kSessionMessage:
      return "Session Message";
    case kCtrlMessage:
      return "Ctrl Message";
    case kAck:
      return "Ack";
    case kTakionSwitchAck:
      return "Takion Switch Ack";
    case kFinish:
      return "Finish";
    case kUnknownType:
      return "Unknown";
    default: {
      char text[40];
      std::snprintf(text, sizeof text, "Unknown Message Type 0x%04x", type);
      return text;
    }
  }
}

// Serial order that survives wraparound: p = 0xFFFE is before s = 0x0001, since the difference
// 0xFFFD exceeds 0x8000. Values exactly 0x8000 apart are unordered, giving false both ways, so
// this is no valid ordering for a sorted container.
bool atOrBefore(uint16_t p, uint16_t s) {
  if (p == s) return true;
  if (p < s) return s - p < 0x8000;
  return p - s > 0x8000;
}

}  // namespace sim::rudp
