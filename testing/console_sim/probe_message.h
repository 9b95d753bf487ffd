// The 88-byte probe messages that the client and the console trade while punching a hole: their
// layout (the same in both directions), the encoded requester address of a response, and the
// check of the exchange's ids in either order. Written from the message table alone.
//
// | offset | size | field                                                        |
// |      0 |    4 | type: 06 00 00 00 request, 07 00 00 00 response             |
// |      4 |   20 | hashed id A (the client's, in the table's order)             |
// |     36 |   20 | hashed id B (the console's)                                  |
// |     68 |    2 | sid A, big-endian (the client's)                             |
// |     70 |    2 | sid B, big-endian (the console's)                            |
// |     75 |    5 | request id                                                   |
// |     80 |    6 | response: the requester's address and port XOR bytes 68..71  |
// all other bytes zero.
//
//   sim::ProbeIds ids{.clientHashedId = …, .consoleHashedId = …, .clientSid = 0x1234, .consoleSid = 0x5678};
//   auto request = sim::encodeProbe(sim::probeRequest(ids, sim::ProbeIdLayout::ClientFirst, requestId));
//   auto answer = sim::decodeProbe(bytes);                // none unless exactly 88 bytes
//   sim::decodeProbeAddress(*answer);                     // {"45.45.0.1", 50123}
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sim {

inline constexpr size_t kProbeMessageSize = 88;
// The type field's four bytes read as a big-endian number.
inline constexpr uint32_t kProbeTypeRequest = 0x06000000;
inline constexpr uint32_t kProbeTypeResponse = 0x07000000;

using ProbeHashedId = std::array<uint8_t, 20>;
using ProbeRequestId = std::array<uint8_t, 5>;

// The identities of one exchange: the sid and hashed id each side put into its OFFER.
struct ProbeIds {
  ProbeHashedId clientHashedId{};
  ProbeHashedId consoleHashedId{};
  uint16_t clientSid = 0;
  uint16_t consoleSid = 0;
};

// How a sender fills the id fields.
enum class ProbeIdLayout {
  ClientFirst,   // as the table: the client's hashed id and sid in the A fields, the console's in B
  ConsoleFirst,  // the console's own in the A fields (as a sender might read "local" and "peer")
  Absent,        // all id fields zero
};

struct ProbeMessage {
  uint32_t type = kProbeTypeRequest;
  ProbeHashedId hashedIdA{};
  ProbeHashedId hashedIdB{};
  uint16_t sidA = 0;
  uint16_t sidB = 0;
  ProbeRequestId requestId{};
  std::array<uint8_t, 6> address{};  // the encoded requester address (responses)
  // Read only: every byte outside the fields above is zero.
  bool reservedZero = true;

  bool isRequest() const { return type == kProbeTypeRequest; }
  bool isResponse() const { return type == kProbeTypeResponse; }
};

// A datagram that can only be a probe message: 88 bytes, a request or response type, and zero in
// every byte outside the fields. A console port shared with Takion or reliable UDP tells the
// hole's probes from the rest by it.
bool isProbeShaped(std::span<const uint8_t> bytes);

std::vector<uint8_t> encodeProbe(const ProbeMessage& message);
// None unless the datagram is exactly 88 bytes.
std::optional<ProbeMessage> decodeProbe(std::span<const uint8_t> bytes);

// The id fields filled as `layout` says.
void setProbeIds(ProbeMessage& message, const ProbeIds& ids, ProbeIdLayout layout);
// Which layout the message's id fields match (ClientFirst when both orders match, Absent when
// all are zero and the ids are not); none when they carry other ids.
std::optional<ProbeIdLayout> probeIdLayout(const ProbeMessage& message, const ProbeIds& ids);

ProbeMessage probeRequest(const ProbeIds& ids, ProbeIdLayout layout, const ProbeRequestId& requestId);
// The response to a request received from address:port: type 7, the ids, the request's id and
// the encoded address. None when the address text is not numeric.
std::optional<ProbeMessage> probeResponse(const ProbeIds& ids, ProbeIdLayout layout,
                                          const ProbeRequestId& requestId,
                                          const std::string& requesterAddress, uint16_t requesterPort);

// Encodes address:port against the message's bytes 68..71 (its sids, so set those first):
// the address's first four bytes (IPv4, or the first four of an IPv6 address) XOR bytes 68..71,
// the port XOR bytes 68..69. False when the text is not a numeric address.
bool encodeProbeAddress(ProbeMessage& message, const std::string& address, uint16_t port);
// The IPv4 address and port a response carries.
std::pair<std::string, uint16_t> decodeProbeAddress(const ProbeMessage& message);

}  // namespace sim
