// The internet path with a NAT on both sides: the client's network of traversal_network.h, and
// the console on a LAN of its own behind a second gateway with the kernel's NAT, reached across
// the lab's "internet":
//
//   client 192.168.77.2 ── gateway (NAT) 45.45.0.1 ── internet 45.45.0.2 | 46.46.0.2 ── (NAT) 46.46.0.1
//   console gateway ── 192.168.88.1 / console 192.168.88.2
//   internet also: STUN 45.45.0.11 to .14, files 45.45.0.20, the web service's address 45.45.0.30
//
// Inbound, by default (Inbound::Replies) a gateway lets through only what belongs to a flow its
// side opened (the kernel's NAT filters by the remote address and port), and drops what arrives
// on its WAN side for no flow before the connection tracking keeps it, as a home router does: a
// probe that reaches a NAT before the hole on that side is open is lost instead of taking the
// port that NAT would map outwards, so a port-preserving NAT keeps its ports whichever side sends
// first. Inbound::Forwarded forwards every new UDP flow to the host behind it, port unchanged (a
// router's "exposed host"), so packets from a sender that side never addressed get through: the
// way a console behind a fully random NAT reaches the client from a port it never offered.
//
// A sender at a private or a documentation address that is none of the console's candidates
// (the client's DERIVED cases) needs no NAT at all: give a namespace the addresses on its
// loopback (lab.addAddress(ns, "lo", "192.168.1.20/32"), then lab.fence() again) and bind the
// prober's sockets there.
//
//   if (std::string why = test_support::NetworkLab::unavailable(); !why.empty()) GTEST_SKIP() << why;
//   test_support::TwoNatNetwork net(NatMode::PortPreserving, NatMode::PortPreserving);
//   net.console().enter([&] { prober = std::make_unique<sim::ConsoleProber>(loop, recorder,
//                                 TwoNatNetwork::kConsoleLan, 9296); });   // the console's socket
//   net.internet().enter([&] { service = … on TwoNatNetwork::kWebServiceAddress … });
//   net.client().enter([&] { … the client's sockets … });
//
// Sockets keep the namespace they were made in, and threads started inside enter() start there,
// so a PollLoop for the console is best created inside console().enter() too (its thread then
// lives there; its sockets are what count). Nothing has a default route; the lab is fenced.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/test_support/network_lab.h"
#include "testing/test_support/traversal_network.h"

namespace test_support {

// One flow a gateway's connection tracking holds: the original direction as its first packet
// went, and the reply direction the NAT expects (its translation).
struct NatFlow {
  std::string protocol;  // "udp", "tcp", …
  std::string source;
  uint16_t sourcePort = 0;
  std::string destination;
  uint16_t destinationPort = 0;
  std::string replySource;
  uint16_t replySourcePort = 0;
  std::string replyDestination;
  uint16_t replyDestinationPort = 0;
  bool replied = false;  // no [UNREPLIED] mark: packets went both ways
  bool assured = false;  // [ASSURED]
  int timeout = 0;       // seconds left
};

// The flows of a connection-tracking listing (/proc/net/nf_conntrack lines).
std::vector<NatFlow> parseNatFlows(const std::string& listing);

class TwoNatNetwork {
 public:
  static constexpr const char* kConsoleLan = "192.168.88.2";
  static constexpr const char* kConsoleGatewayLan = "192.168.88.1";
  static constexpr const char* kConsoleGatewayWan = "46.46.0.1";
  static constexpr const char* kInternetConsoleSide = "46.46.0.2";
  static constexpr const char* kWebServiceAddress = "45.45.0.30";
  // The console gateway's port under NatMode::PortRewrite.
  static constexpr uint16_t kConsoleRewrittenPort = 41000;

  enum class Inbound { Replies, Forwarded };

  // Builds both sides; throws std::runtime_error.
  TwoNatNetwork(NatMode clientNat, NatMode consoleNat, Inbound clientInbound = Inbound::Replies,
                Inbound consoleInbound = Inbound::Replies);

  TraversalNetwork& traversal() { return *traversal_; }
  NetworkLab& lab() { return traversal_->lab(); }
  NetworkNamespace& client() { return traversal_->client(); }
  NetworkNamespace& gateway() { return traversal_->gateway(); }
  NetworkNamespace& internet() { return traversal_->internet(); }
  NetworkNamespace& consoleGateway() { return *consoleGateway_; }
  NetworkNamespace& console() { return *console_; }

  // The flows a gateway's connection tracking holds now (its /proc/net/nf_conntrack), for
  // failure messages.
  std::string natFlows(NetworkNamespace& gateway) const;
  // The same, parsed: a test checks which mappings a gateway holds (a NAT keeps a UDP flow until
  // it times out, whatever the hosts do; UPnP mappings: traversal().upnpMappings()).
  std::vector<NatFlow> natFlowList(NetworkNamespace& gateway) const;

 private:
  std::unique_ptr<TraversalNetwork> traversal_;
  NetworkNamespace* consoleGateway_ = nullptr;
  NetworkNamespace* console_ = nullptr;
};

}  // namespace test_support
