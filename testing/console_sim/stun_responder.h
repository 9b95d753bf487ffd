// A scripted STUN server (RFC 5389 Binding) on a UDP port of the test's own, and the message
// helpers a test needs to build answers and to read the answers of real STUN servers.
//
// By default each Binding request is answered with an XOR-MAPPED-ADDRESS of its sender. A test
// can make it report another address and port (as a NAT in front of the client would), answer
// with a MAPPED-ADDRESS, send bytes of its own making, or stay silent:
//
//   sim::PollLoop loop;
//   sim::StunResponder server(loop, address.text());              // a free port on the address
//   server.reportMapped({.address = "203.0.113.9", .port = 1000, .xor_ = false});
//   server.answerWith([](const sim::StunRequest& r) {            // or: anything at all
//     return sim::stunMessage(sim::kStunBindingSuccess, r.transactionId, {});
//   });
//   server.silent();
//   … the client asks …
//   EXPECT_EQ(server.requests().size(), 1u);
//
// Everything here is written from RFC 5389's layout, without the library's own STUN code.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/console_sim/fault_hooks.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/udp_responder.h"

namespace sim {

inline constexpr uint16_t kStunBindingRequest = 0x0001;
inline constexpr uint16_t kStunBindingSuccess = 0x0101;
inline constexpr uint16_t kStunAttrMappedAddress = 0x0001;
inline constexpr uint16_t kStunAttrXorMappedAddress = 0x0020;
inline constexpr uint32_t kStunCookie = 0x2112A442;

using StunTransactionId = std::array<uint8_t, 12>;

struct StunAttribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;
  // The length field written for it; by default the value's size. Padding always follows the
  // value's own size.
  std::optional<uint16_t> declaredLength = std::nullopt;
};

// One Binding request as the server read it.
struct StunRequest {
  uint16_t type = 0;
  uint16_t length = 0;  // the header's length field
  uint32_t cookie = 0;
  StunTransactionId transactionId{};
  std::vector<uint8_t> bytes;
  std::string peerAddress;
  uint16_t peerPort = 0;
};

// A message: header (type, the attributes' length, cookie, transaction id) and the attributes,
// each padded to 4 bytes.
std::vector<uint8_t> stunMessage(uint16_t type, const StunTransactionId& transactionId,
                                 const std::vector<StunAttribute>& attributes, uint32_t cookie = kStunCookie);
// Address attributes of an IPv4 or IPv6 address text.
StunAttribute stunMappedAddress(const std::string& address, uint16_t port);
StunAttribute stunXorMappedAddress(const std::string& address, uint16_t port,
                                   const StunTransactionId& transactionId);

// The attributes of a received message (header checked for size only); nullopt when an
// attribute runs past the end.
std::optional<std::vector<StunAttribute>> stunAttributes(std::span<const uint8_t> message);
// The address and port of a MAPPED-ADDRESS or XOR-MAPPED-ADDRESS attribute; nullopt when it is
// not one of those or is malformed.
struct StunMappedAddress {
  std::string address;
  uint16_t port = 0;
};
std::optional<StunMappedAddress> stunDecodeAddress(const StunAttribute& attribute,
                                                   const StunTransactionId& transactionId);

class StunResponder {
 public:
  // nullopt: no answer to this request.
  using Answer = std::function<std::optional<std::vector<uint8_t>>(const StunRequest& request)>;

  // Binds address:port (0: a free port). Throws std::system_error when it cannot bind.
  StunResponder(PollLoop& loop, const std::string& address, uint16_t port = 0);
  ~StunResponder();
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;

  uint16_t port() const { return socket_->port(); }

  // What the answers report: the given address and port instead of the sender's, in an
  // XOR-MAPPED-ADDRESS (xor_) or a MAPPED-ADDRESS.
  struct Report {
    std::string address;
    uint16_t port = 0;
    bool xor_ = true;
  };
  void reportMapped(Report report);
  void answerWith(Answer answer);
  void silent();

  std::vector<StunRequest> requests() const;

 private:
  void onDatagram(UdpResponder& socket, const Received& datagram);

  Recorder recorder_;
  FaultHooks faults_;
  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<StunRequest> requests_;
  std::unique_ptr<UdpResponder> socket_;
};

}  // namespace sim
