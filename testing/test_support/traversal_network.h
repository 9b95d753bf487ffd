// The internet path's test network, built from a NetworkLab: a client on its LAN, a gateway with
// the kernel's NAT and (on request) a UPnP gateway daemon, and an "internet" with four STUN
// server addresses and an HTTPS server of files.
//
//   client (lan0 192.168.77.2) ── (lan1 192.168.77.1) gateway (wan0 45.45.0.1) ── (wan1) internet
//   internet addresses: 45.45.0.2, STUN 45.45.0.11 to .14 (port 3478), files 45.45.0.20:443
//
// The WAN addresses are not private, shared or documentation addresses (the UPnP daemon refuses
// those as its external address); they exist only inside the lab, which is fenced (network_lab.h).
// The client routes only the WAN prefix through the gateway; nothing has a default route.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/test_support/network_lab.h"
#include "testing/test_support/temp_folder.h"

namespace test_support {

// How the gateway's NAT gives external ports to the client's UDP flows.
enum class NatMode {
  PortPreserving,  // masquerade: the client's own port where it is free
  FullyRandom,     // masquerade fully-random: a random port for every flow
  PortRewrite,     // snat to the gateway's address and port kRewrittenPort, whatever the flow
};

// The nftables table of a gateway's NAT on its WAN interface "wan0" (PortRewrite: to
// wanAddress:rewrittenPort).
std::string natTable(NatMode nat, const std::string& wanAddress, uint16_t rewrittenPort);

// One port mapping the gateway's UPnP daemon holds: a DNAT rule in its nftables chain.
struct UpnpMapping {
  std::string protocol;  // "udp" or "tcp"
  uint16_t externalPort = 0;
  std::string internalAddress;
  uint16_t internalPort = 0;
  bool operator==(const UpnpMapping&) const = default;
};

// The DNAT rules of a listing of the UPnP daemon's nftables chain ("nft list chain …").
std::vector<UpnpMapping> parseUpnpMappings(const std::string& listing);

class TraversalNetwork {
 public:
  static constexpr const char* kClientLan = "192.168.77.2";
  static constexpr const char* kGatewayLan = "192.168.77.1";
  static constexpr const char* kGatewayWan = "45.45.0.1";
  static constexpr const char* kFilesAddress = "45.45.0.20";
  static constexpr uint16_t kStunPort = 3478;
  static constexpr uint16_t kUpnpPort = 5000;
  static constexpr uint16_t kRewrittenPort = 40000;
  // coturn on the first two, stund on the last two.
  static std::vector<std::string> stunAddresses() {
    return {"45.45.0.11", "45.45.0.12", "45.45.0.13", "45.45.0.14"};
  }

  // Builds the namespaces, links, routes, the NAT and the fence; throws std::runtime_error.
  explicit TraversalNetwork(NatMode nat);

  NetworkLab& lab() { return lab_; }
  NetworkNamespace& client() { return *client_; }
  NetworkNamespace& gateway() { return *gateway_; }
  NetworkNamespace& internet() { return *internet_; }

  // coturn (STUN only) on the first two STUN addresses and stund on the other two; returns once
  // all four listen.
  void startStunServers();
  // `openssl s_server -WWW` on kFilesAddress:443 serving the files (name → content) with the
  // given certificate and key; returns once it listens.
  void startFileServer(const std::map<std::string, std::string>& files, const std::string& certificateFile,
                       const std::string& keyFile);
  // miniupnpd on the gateway (LAN side kGatewayLan:kUpnpPort, external interface wan0), mappings
  // allowed for ports 1024 and up of the LAN; returns once it listens.
  void startUpnpGateway();
  std::string upnpDescriptionUrl() const;
  // The port mappings the UPnP daemon holds now, read from the gateway's nftables state (so a
  // test sees what is left behind, whatever the daemon would answer); empty before
  // startUpnpGateway().
  std::vector<UpnpMapping> upnpMappings() const;
  // Everything the servers wrote, for failure messages.
  std::string serverLogs() const;

 private:
  NetworkLab lab_;
  NetworkNamespace* client_;
  NetworkNamespace* gateway_;
  NetworkNamespace* internet_;
  TempFolder folder_;
  std::vector<std::shared_ptr<ChildProcess>> programs_;
  std::vector<std::string> logs_;
};

}  // namespace test_support
