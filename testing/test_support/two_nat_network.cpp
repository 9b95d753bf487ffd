/*
 * Extends a TraversalNetwork with a second gateway and a console behind it, and reads back the
 * flows that a gateway tracks. The constructor first lets TraversalNetwork build the client's
 * side, then links the console's side to the same internet namespace, adds the routes and loads
 * the NAT and inbound rules. The flow methods run cat inside the given gateway, because /proc/net
 * shows the namespace of the process that reads it; parseNatFlows turns that text into records.
 */
#include "testing/test_support/two_nat_network.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace {

void nft(NetworkNamespace& ns, const std::string& rules) {
  ns.run({"sh", "-c", "printf '%s' \"$0\" | nft -f -", rules});
}

// What arrives on wan0 for no flow the gateway knows is dropped in the input hook, before the
// connection tracking confirms it as a flow of its own; or, forwarded, every new UDP flow goes
// to the host behind the gateway on the same port.
void inbound(NetworkNamespace& gateway, TwoNatNetwork::Inbound mode, const std::string& host) {
  if (mode == TwoNatNetwork::Inbound::Forwarded) {
    nft(gateway,
        "table ip corvel_exposed {\n  chain prerouting {\n"
        "    type nat hook prerouting priority -100; policy accept;\n"
        "    iifname \"wan0\" meta l4proto udp dnat to " +
            host + "\n  }\n}\n");
  }
  // Loaded in both modes. Under Forwarded, new UDP has already been redirected in prerouting and
  // no longer reaches the input hook, so this drops only what else is addressed to the gateway,
  // such as a new TCP connection.
  nft(gateway,
      "table inet corvel_unsolicited {\n  chain input {\n"
      "    type filter hook input priority 0; policy accept;\n"
      "    iifname \"wan0\" ct state new drop\n  }\n}\n");
}

}  // namespace

std::vector<NatFlow> parseNatFlows(const std::string& listing) {
  // e.g. "ipv4 2 udp 17 29 src=192.168.77.2 dst=46.46.0.1 sport=5000 dport=6000 [UNREPLIED]
  //       src=46.46.0.1 dst=45.45.0.1 sport=6000 dport=5000 mark=0 zone=0 use=2"
  std::vector<NatFlow> flows;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string family, familyNumber, protocol, protocolNumber, timeout;
    // A line with fewer than five words is skipped, an empty one included.
    if (!(words >> family >> familyNumber >> protocol >> protocolNumber >> timeout)) continue;
    NatFlow flow;
    flow.protocol = protocol;
    flow.timeout = std::atoi(timeout.c_str());
    // The listing marks only the unanswered case, so a flow counts as replied until [UNREPLIED]
    // turns up.
    flow.replied = true;
    int sources = 0;
    std::string word;
    while (words >> word) {
      const size_t equals = word.find('=');
      const std::string key = word.substr(0, equals);
      const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
      const bool reply = sources > 1;
      const auto port = [&] { return static_cast<uint16_t>(std::atoi(value.c_str())); };
      if (word == "[UNREPLIED]") flow.replied = false;
      if (word == "[ASSURED]") flow.assured = true;
      if (key == "src") (++sources > 1 ? flow.replySource : flow.source) = value;
      if (key == "dst") (reply ? flow.replyDestination : flow.destination) = value;
      if (key == "sport") (reply ? flow.replySourcePort : flow.sourcePort) = port();
      if (key == "dport") (reply ? flow.replyDestinationPort : flow.destinationPort) = port();
    }
    if (sources > 0) flows.push_back(std::move(flow));
  }
  return flows;
}

TwoNatNetwork::TwoNatNetwork(NatMode clientNat, NatMode consoleNat, Inbound clientInbound,
                             Inbound consoleInbound)
    : traversal_(std::make_unique<TraversalNetwork>(clientNat)) {
  NetworkLab& lab = traversal_->lab();
  consoleGateway_ = &lab.add("consolegw");
  console_ = &lab.add("console");
  // Both gateways call their outer interface wan0, the name that natTable() and inbound() match
  // on.
  lab.link(internet(), "wan2", std::string(kInternetConsoleSide) + "/24", *consoleGateway_, "wan0",
           std::string(kConsoleGatewayWan) + "/24");
  lab.link(*consoleGateway_, "lan1", std::string(kConsoleGatewayLan) + "/24", *console_, "lan0",
           std::string(kConsoleLan) + "/24");
  lab.addAddress(internet(), "wan1", std::string(kWebServiceAddress) + "/24");
  // The internet routes between its two prefixes; each side reaches the other's WAN through it.
  internet().run({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  consoleGateway_->run({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  lab.route(gateway(), "46.46.0.0/24", "45.45.0.2");
  lab.route(client(), "46.46.0.0/24", TraversalNetwork::kGatewayLan);
  lab.route(*consoleGateway_, "45.45.0.0/24", kInternetConsoleSide);
  lab.route(*console_, "45.45.0.0/24", kConsoleGatewayLan);
  // The console needs this second route to reach addresses on its own gateway's WAN side, such as
  // 46.46.0.2.
  lab.route(*console_, "46.46.0.0/24", kConsoleGatewayLan);
  nft(*consoleGateway_, natTable(consoleNat, kConsoleGatewayWan, kConsoleRewrittenPort));
  inbound(gateway(), clientInbound, TraversalNetwork::kClientLan);
  inbound(*consoleGateway_, consoleInbound, kConsoleLan);
  // TraversalNetwork fenced the lab before these namespaces and addresses existed, so it is fenced
  // again.
  lab.fence();
}

std::string TwoNatNetwork::natFlows(NetworkNamespace& gateway) const {
  const SubprocessResult flows = gateway.run({"cat", "/proc/net/nf_conntrack"}, false);
  // Error output is included so that a failure message shows why a listing is missing;
  // natFlowList() parses standard output only.
  return flows.out + flows.err;
}

std::vector<NatFlow> TwoNatNetwork::natFlowList(NetworkNamespace& gateway) const {
  return parseNatFlows(gateway.run({"cat", "/proc/net/nf_conntrack"}, false).out);
}

}  // namespace test_support
