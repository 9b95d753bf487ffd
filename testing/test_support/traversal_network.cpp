/*
 * Builds a network of three namespaces (client, gateway, internet) and runs real servers inside
 * it. The constructor lays the links, addresses, routes and NAT rules; the start methods then add
 * servers on request. Each of them puts its files under folder_, records its log path in logs_,
 * keeps the process in programs_ and waits until the server listens, throwing with the collected
 * logs if it does not. Port mappings are read back by listing the gateway's nftables chain and
 * parsing the text.
 */
#include "testing/test_support/traversal_network.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace {

// A path that cannot be opened throws as well, because writing to a stream that failed to open
// leaves it failed. The folder has to exist already.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that does not exist reads as an empty string, so serverLogs() also works for a log that
// was never created.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string natTable(NatMode nat, const std::string& wanAddress, uint16_t rewrittenPort) {
  std::string rule;
  switch (nat) {
    case NatMode::PortPreserving:
      rule = "oifname \"wan0\" masquerade\n";
      break;
    case NatMode::FullyRandom:
      rule = "oifname \"wan0\" masquerade fully-random\n";
      break;
    case NatMode::PortRewrite:
      rule = "oifname \"wan0\" meta l4proto udp snat ip to " + wanAddress + ":" +
             std::to_string(rewrittenPort) + "\n    oifname \"wan0\" masquerade\n";
      break;
  }
  return "table ip corvel_nat {\n  chain postrouting {\n"
         "    type nat hook postrouting priority 100; policy accept;\n    " +
         rule + "  }\n}\n";
}

std::vector<UpnpMapping> parseUpnpMappings(const std::string& listing) {
  // The daemon writes e.g. `iif "wan0" @nh,72,8 0x11 th dport 40000 dnat ip to 192.168.77.2:40000`
  // (0x11: UDP, 0x6: TCP), or names the protocol (`udp dport 40000 …`).
  static const std::regex rule(
      R"((?:@nh,72,8 (0x[0-9a-fA-F]+) th|(udp|tcp)) dport (\d+) dnat ip to ([0-9.]+):(\d+))");
  std::vector<UpnpMapping> mappings;
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), rule); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    UpnpMapping mapping;
    if (m[1].matched) {
      // 0x11 is 17 and becomes "udp", 0x6 becomes "tcp"; any other number keeps its hexadecimal
      // text instead of being dropped.
      const unsigned long protocol = std::stoul(m[1].str(), nullptr, 16);
      mapping.protocol = protocol == 17 ? "udp" : protocol == 6 ? "tcp" : m[1].str();
    } else {
      mapping.protocol = m[2].str();
    }
    mapping.externalPort = static_cast<uint16_t>(std::stoul(m[3].str()));
    mapping.internalAddress = m[4].str();
    mapping.internalPort = static_cast<uint16_t>(std::stoul(m[5].str()));
    mappings.push_back(std::move(mapping));
  }
  return mappings;
}

TraversalNetwork::TraversalNetwork(NatMode nat) {
  if (!folder_.ok()) throw std::runtime_error("no temporary folder");
  client_ = &lab_.add("client");
  gateway_ = &lab_.add("gateway");
  internet_ = &lab_.add("internet");
  lab_.link(*client_, "lan0", std::string(kClientLan) + "/24", *gateway_, "lan1",
            std::string(kGatewayLan) + "/24");
  lab_.link(*gateway_, "wan0", std::string(kGatewayWan) + "/24", *internet_, "wan1", "45.45.0.2/24");
  for (const std::string& address : stunAddresses()) lab_.addAddress(*internet_, "wan1", address + "/24");
  lab_.addAddress(*internet_, "wan1", std::string(kFilesAddress) + "/24");
  lab_.route(*client_, "45.45.0.0/24", kGatewayLan);
  gateway_->run({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  const std::string rules = natTable(nat, kGatewayWan, kRewrittenPort);
  // The rules arrive as the shell's $0, the first argument after the script, so their quotes need
  // no escaping; printf '%s' passes them to nft unchanged.
  gateway_->run({"sh", "-c", "printf '%s' \"$0\" | nft -f -", rules});
  lab_.fence();
}

void TraversalNetwork::startStunServers() {
  const std::vector<std::string> addresses = stunAddresses();
  const std::string turnLog = folder_.file("coturn.log");
  const std::string stundLog = folder_.file("stund.log");
  // Both paths are recorded before the programs start, so the exception below can already show
  // their output.
  logs_.push_back(turnLog);
  logs_.push_back(stundLog);
  // programs_ is declared after lab_ and folder_, so on destruction its references to the
  // processes go before the folder and the lab do.
  programs_.push_back(internet_->spawn(
      {"turnserver", "--stun-only", "-n", "--no-cli", "--no-tls", "--no-dtls", "--simple-log", "--log-file",
       "stdout", "--listening-port", std::to_string(kStunPort), "-L", addresses[0], "-L", addresses[1],
       "--pidfile", folder_.file("coturn.pid"), "--userdb", folder_.file("coturn.db")},
      turnLog));
  // One stund process serves the last two addresses, on kStunPort and on the alternate port 3479;
  // the loop below waits for kStunPort only.
  programs_.push_back(internet_->spawn({"stund", "-h", addresses[2], "-a", addresses[3], "-p",
                                        std::to_string(kStunPort), "-o", std::to_string(kStunPort + 1)},
                                       stundLog));
  for (const std::string& address : addresses) {
    if (!internet_->waitListening("udp", address, kStunPort))
      throw std::runtime_error("STUN server on " + address + " did not start\n" + serverLogs());
  }
}

void TraversalNetwork::startFileServer(const std::map<std::string, std::string>& files,
                                       const std::string& certificateFile, const std::string& keyFile) {
  const std::string root = folder_.file("www");
  internet_->run({"mkdir", "-p", root});
  // Only the root folder is created, so a name containing a subfolder makes writeFile throw.
  for (const auto& [name, content] : files) writeFile(root + "/" + name, content);
  const std::string log = folder_.file("s_server.log");
  logs_.push_back(log);
  // s_server -WWW serves files relative to its working directory, hence the cd. Relative
  // certificate and key paths would therefore be looked up under root. exec puts openssl in the
  // shell's place, so killing the child ends the server itself.
  programs_.push_back(internet_->spawn(
      {"sh", "-c", "cd \"$0\" && exec openssl s_server -WWW -quiet -accept \"$1\" -cert \"$2\" -key \"$3\"",
       root, std::string(kFilesAddress) + ":443", certificateFile, keyFile},
      log));
  if (!internet_->waitListening("tcp", kFilesAddress, 443))
    throw std::runtime_error("file server did not start\n" + serverLogs());
}

void TraversalNetwork::startUpnpGateway() {
  // The daemon's configuration below refers to this table and these chains by name, so they are
  // loaded before it starts. The hooked chains only jump to empty ones, which the daemon fills
  // with its mappings.
  const std::string rules =
      "table inet miniupnpd {\n"
      "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
      "  chain miniupnpd { }\n"
      "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump "
      "prerouting_miniupnpd; }\n"
      "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump "
      "postrouting_miniupnpd; }\n"
      "  chain prerouting_miniupnpd { }\n"
      "  chain postrouting_miniupnpd { }\n"
      "}\n";
  gateway_->run({"sh", "-c", "printf '%s' \"$0\" | nft -f -", rules});
  const std::string config = folder_.file("miniupnpd.conf");
  // The daemon takes the first permission rule that matches, so the allow line has to precede the
  // deny line that covers everything.
  writeFile(config,
            "ext_ifname=wan0\nlistening_ip=lan1\nport=" + std::to_string(kUpnpPort) +
                "\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=no\nsystem_uptime=yes\n"
                "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                "upnp_table_name=miniupnpd\nupnp_nat_table_name=miniupnpd\nupnp_forward_chain=miniupnpd\n"
                "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n");
  const std::string log = folder_.file("miniupnpd.log");
  logs_.push_back(log);
  programs_.push_back(
      gateway_->spawn({"miniupnpd", "-d", "-f", config, "-P", folder_.file("miniupnpd.pid")}, log));
  if (!gateway_->waitListening("tcp", kGatewayLan, kUpnpPort))
    throw std::runtime_error("miniupnpd did not start\n" + serverLogs());
}

std::string TraversalNetwork::upnpDescriptionUrl() const {
  return "http://" + std::string(kGatewayLan) + ":" + std::to_string(kUpnpPort) + "/rootDesc.xml";
}

std::vector<UpnpMapping> TraversalNetwork::upnpMappings() const {
  // Before startUpnpGateway() the chain does not exist and nft exits with an error, which reads as
  // no mappings. Any other nft failure looks the same to the caller.
  const SubprocessResult listing =
      gateway_->run({"nft", "list", "chain", "inet", "miniupnpd", "prerouting_miniupnpd"}, false);
  if (listing.status != 0) return {};
  return parseUpnpMappings(listing.out);
}

std::string TraversalNetwork::serverLogs() const {
  std::string text;
  for (const std::string& log : logs_) text += "--- " + log + "\n" + readFile(log);
  return text;
}

}  // namespace test_support
