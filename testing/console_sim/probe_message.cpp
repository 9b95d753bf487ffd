/*
 * Converts probe messages between a struct and their fixed byte form, and fills or recognises
 * their id fields. When a response is built, setProbeIds has to come before encodeProbeAddress,
 * because the address is XORed with the sids the message holds at that moment; encodeProbe then
 * just copies the finished fields. On the way in, decodeProbe checks the size alone, isProbeShaped
 * adds the type and the zero bytes, and probeIdLayout and decodeProbeAddress interpret a message
 * already decoded. No state is kept between calls.
 */
#include "testing/console_sim/probe_message.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr size_t kHashedIdA = 4;
constexpr size_t kHashedIdB = 36;
constexpr size_t kSidA = 68;
constexpr size_t kSidB = 70;
constexpr size_t kRequestId = 75;
constexpr size_t kAddress = 80;

void putBig16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

uint16_t big16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

// Bytes 68..71 of a message: the two sids as written.
std::array<uint8_t, 4> sidBytes(const ProbeMessage& message) {
  std::array<uint8_t, 4> bytes{};
  putBig16(bytes.data(), message.sidA);
  putBig16(bytes.data() + 2, message.sidB);
  return bytes;
}

bool allZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

std::vector<uint8_t> encodeProbe(const ProbeMessage& message) {
  // The zero fill is what makes the gaps between the fields zero; reservedZero is not consulted
  // when writing.
  std::vector<uint8_t> bytes(kProbeMessageSize, 0);
  bytes[0] = static_cast<uint8_t>(message.type >> 24);
  bytes[1] = static_cast<uint8_t>(message.type >> 16);
  bytes[2] = static_cast<uint8_t>(message.type >> 8);
  bytes[3] = static_cast<uint8_t>(message.type);
  std::memcpy(&bytes[kHashedIdA], message.hashedIdA.data(), message.hashedIdA.size());
  std::memcpy(&bytes[kHashedIdB], message.hashedIdB.data(), message.hashedIdB.size());
  putBig16(&bytes[kSidA], message.sidA);
  putBig16(&bytes[kSidB], message.sidB);
  std::memcpy(&bytes[kRequestId], message.requestId.data(), message.requestId.size());
  std::memcpy(&bytes[kAddress], message.address.data(), message.address.size());
  return bytes;
}

std::optional<ProbeMessage> decodeProbe(std::span<const uint8_t> bytes) {
  // This check keeps the fixed offsets below in bounds. The type is not checked here, so a message
  // of an unknown type still decodes.
  if (bytes.size() != kProbeMessageSize) return std::nullopt;
  ProbeMessage message;
  message.type =
      (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  std::memcpy(message.hashedIdA.data(), &bytes[kHashedIdA], message.hashedIdA.size());
  std::memcpy(message.hashedIdB.data(), &bytes[kHashedIdB], message.hashedIdB.size());
  message.sidA = big16(&bytes[kSidA]);
  message.sidB = big16(&bytes[kSidB]);
  std::memcpy(message.requestId.data(), &bytes[kRequestId], message.requestId.size());
  std::memcpy(message.address.data(), &bytes[kAddress], message.address.size());
  // The four gaps: 24..35 after hashed id A, 56..67 after hashed id B, 72..74 between the sids and
  // the request id, and 86..87 after the address. Their 29 bytes and the 59 bytes of fields make
  // up the 88.
  message.reservedZero = allZero(bytes.subspan(24, 12)) && allZero(bytes.subspan(56, 12)) &&
                         allZero(bytes.subspan(72, 3)) && allZero(bytes.subspan(86, 2));
  return message;
}

bool isProbeShaped(std::span<const uint8_t> bytes) {
  const std::optional<ProbeMessage> message = decodeProbe(bytes);
  return message && (message->isRequest() || message->isResponse()) && message->reservedZero;
}

void setProbeIds(ProbeMessage& message, const ProbeIds& ids, ProbeIdLayout layout) {
  switch (layout) {
    case ProbeIdLayout::ClientFirst:
      message.hashedIdA = ids.clientHashedId;
      message.hashedIdB = ids.consoleHashedId;
      message.sidA = ids.clientSid;
      message.sidB = ids.consoleSid;
      break;
    case ProbeIdLayout::ConsoleFirst:
      message.hashedIdA = ids.consoleHashedId;
      message.hashedIdB = ids.clientHashedId;
      message.sidA = ids.consoleSid;
      message.sidB = ids.clientSid;
      break;
    case ProbeIdLayout::Absent:
      message.hashedIdA = {};
      message.hashedIdB = {};
      message.sidA = 0;
      message.sidB = 0;
      break;
  }
}

std::optional<ProbeIdLayout> probeIdLayout(const ProbeMessage& message, const ProbeIds& ids) {
  for (ProbeIdLayout layout :
       {ProbeIdLayout::ClientFirst, ProbeIdLayout::ConsoleFirst, ProbeIdLayout::Absent}) {
    // Building the expected ids with setProbeIds keeps recognition in step with writing. Type,
    // request id and address are not compared. The order of the list decides when more than one
    // layout fits.
    ProbeMessage expected;
    setProbeIds(expected, ids, layout);
    if (expected.hashedIdA == message.hashedIdA && expected.hashedIdB == message.hashedIdB &&
        expected.sidA == message.sidA && expected.sidB == message.sidB)
      return layout;
  }
  return std::nullopt;
}

ProbeMessage probeRequest(const ProbeIds& ids, ProbeIdLayout layout, const ProbeRequestId& requestId) {
  ProbeMessage message;
  message.type = kProbeTypeRequest;
  setProbeIds(message, ids, layout);
  message.requestId = requestId;
  return message;
}

std::optional<ProbeMessage> probeResponse(const ProbeIds& ids, ProbeIdLayout layout,
                                          const ProbeRequestId& requestId,
                                          const std::string& requesterAddress, uint16_t requesterPort) {
  ProbeMessage message;
  message.type = kProbeTypeResponse;
  setProbeIds(message, ids, layout);
  message.requestId = requestId;
  // The sids are already set at this point, as the XOR needs them. A failure here drops the whole
  // message.
  if (!encodeProbeAddress(message, requesterAddress, requesterPort)) return std::nullopt;
  return message;
}

bool encodeProbeAddress(ProbeMessage& message, const std::string& address, uint16_t port) {
  // Sized for IPv6, for which inet_pton writes 16 bytes; for IPv4 it writes 4.
  uint8_t raw[16] = {};
  // An address text with a dot is IPv4, any other IPv6 (of which the first four bytes count).
  const int family = address.find('.') != std::string::npos ? AF_INET : AF_INET6;
  // Returns before the message is touched, so a failed call leaves its old address in place.
  if (inet_pton(family, address.c_str(), raw) != 1) return false;
  const std::array<uint8_t, 4> key = sidBytes(message);
  for (size_t i = 0; i < 4; i++) message.address[i] = raw[i] ^ key[i];
  message.address[4] = static_cast<uint8_t>((port >> 8) ^ key[0]);
  message.address[5] = static_cast<uint8_t>((port & 0xff) ^ key[1]);
  return true;
}

std::pair<std::string, uint16_t> decodeProbeAddress(const ProbeMessage& message) {
  // XOR undoes itself, so the same key restores the address. It comes from the message's own sids:
  // changing them after encoding changes the result here.
  const std::array<uint8_t, 4> key = sidBytes(message);
  uint8_t raw[4];
  for (size_t i = 0; i < 4; i++) raw[i] = message.address[i] ^ key[i];
  char text[INET_ADDRSTRLEN] = {};
  // The four bytes are formatted as dotted IPv4 even if they were the start of an IPv6 address.
  inet_ntop(AF_INET, raw, text, sizeof text);
  const uint16_t port =
      static_cast<uint16_t>(((message.address[4] ^ key[0]) << 8) | (message.address[5] ^ key[1]));
  return {text, port};
}

}  // namespace sim
