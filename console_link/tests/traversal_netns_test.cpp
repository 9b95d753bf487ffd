// The internet path's address discovery against real peers in network namespaces of the test's
// own: the kernel's NAT (port-preserving, fully random, rewriting to one port), coturn and stund
// as STUN servers, `openssl s_server` serving the STUN lists over HTTPS, and miniupnpd as the
// UPnP gateway. Also the local address as the interfaces of a namespace give it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console_link/core/internet/holepunch_offer.h"
#include "console_link/core/internet/local_address.h"
#include "console_link/core/internet/stun.h"
#include "console_link/tests/offer_candidates.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/stun_responder.h"
#include "testing/console_sim/test_certificates.h"
#include "testing/test_support/network_lab.h"
#include "testing/test_support/traversal_network.h"

namespace {

using core::ErrorCode;
using test_support::NatMode;
using test_support::TraversalNetwork;

// The static makes the probe run once for the whole process. An empty string means that namespaces
// can be used.
const std::string& namespacesUnavailable() {
  static const std::string why = test_support::NetworkLab::unavailable();
  return why;
}

using Cand = OfferCandidate;

// A UDP socket on any address and a port of the system's choice, and that port.
int boundSocket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  socklen_t length = sizeof any;
  // The bind asked for port 0; this overwrites the request with the address and port the kernel
  // assigned.
  getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
  *port = ntohs(any.sin_port);
  return fd;
}

// What one real STUN server answers to a Binding request of the test's own: the first address
// attribute, read without the library.
struct RawAnswer {
  // Stays 0 when no answer came or when it held no readable address, which is what the caller
  // checks.
  uint16_t type = 0;
  sim::StunMappedAddress mapped;
  uint16_t localPort = 0;
};

// The socket belongs to the network namespace of the calling thread, so this has to run inside the
// client's namespace for the request to pass through the NAT.
RawAnswer askRaw(const std::string& server) {
  RawAnswer answer;
  const int fd = boundSocket(&answer.localPort);
  sim::StunTransactionId id{};
  for (size_t i = 0; i < id.size(); i++) id[i] = static_cast<uint8_t>(rand());
  const std::vector<uint8_t> request = sim::stunMessage(sim::kStunBindingRequest, id, {});
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(TraversalNetwork::kStunPort);
  inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // A server that stays silent for two seconds makes recv fail, and the answer is returned with
  // type 0 instead of blocking the test.
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  uint8_t buffer[512];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  close(fd);
  if (n <= 0) return answer;
  const auto attributes = sim::stunAttributes(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
  // A datagram that does not parse as STUN gives an empty list, so the loop is skipped and type
  // stays 0.
  for (const sim::StunAttribute& attribute : attributes.value_or(std::vector<sim::StunAttribute>{})) {
    if (auto mapped = sim::stunDecodeAddress(attribute, id)) {
      answer.type = attribute.type;
      answer.mapped = *mapped;
      break;
    }
  }
  return answer;
}

// A test calls start(), then readGateway() if it uses UPnP, then offer(), and compares offered()
// with what it expects. Work that needs the client's network runs through net_->client().enter(),
// whose lambdas write their results into the fixture or the caller's locals. finish() may be
// called early to look at the state after finalisation.
class TraversalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespacesUnavailable().empty())
      GTEST_SKIP() << "network namespaces unavailable: " << namespacesUnavailable();
    core::log_init(&log_, core::kLogAll, sim::LogCapture::callback, &logs_);
  }
  // Also runs when SetUp skipped the test; no session is live then, so finish() does nothing.
  void TearDown() override { finish(); }

  // The network with its NAT, the STUN servers and the list server (its certificate from the
  // test CA or another), and a session whose local address comes from the interfaces.
  void start(NatMode nat, sim::ServedCertificate certificate = sim::ServedCertificate::Trusted,
             bool stun = true) {
    // A test may call start() repeatedly. The old session must be finalised first, because that
    // happens inside the client namespace of the network replaced on the next line.
    finish();
    net_ = std::make_unique<TraversalNetwork>(nat);
    if (stun) net_->startStunServers();
    certificates_ = std::make_unique<sim::TestCertificates>(TraversalNetwork::kFilesAddress);
    std::string ipv4;
    // The list format is one "address:port" per line, with an IPv6 address in brackets.
    for (const std::string& address : TraversalNetwork::stunAddresses()) ipv4 += address + ":3478\n";
    net_->startFileServer({{"ipv4.txt", ipv4}, {"ipv6.txt", "[2001:db8::1]:3478\n"}},
                          certificates_->certificateFile(certificate), certificates_->keyFile(certificate));
    core::StunSettings settings = core::stun_default_settings();
    // The built-in table names the same servers as the downloaded list, so an offer can still
    // reach STUN when the list is rejected.
    settings.builtin_servers.clear();
    for (const std::string& address : TraversalNetwork::stunAddresses())
      settings.builtin_servers.push_back({address, TraversalNetwork::kStunPort});
    settings.ipv4_list_url = "https://" + std::string(TraversalNetwork::kFilesAddress) + "/ipv4.txt";
    settings.ipv6_list_url = "https://" + std::string(TraversalNetwork::kFilesAddress) + "/ipv6.txt";
    // Only the test CA is given for the list download, so a certificate from the other CA fails
    // verification.
    settings.list_ca_file = certificates_->caFile();
    settings.response_timeout_ms = 1000;
    settings.list_timeout_ms = 5000;
    core::stun_set_settings(settings);
    ASSERT_EQ(core::holepunch_session_init(&session_, &log_), ErrorCode::Success);
    // Set only after a successful init, so finish() never finalises a session that was not set up.
    sessionLive_ = true;
    // The local address comes from the interfaces unless readGateway() later switches the session
    // to the gateway.
    session_.gateway_status = core::kGatewayStatusInterfaces;
    // Five guesses around a port p are p, p+1, p-1, p+2 and p-2, the order the tests below expect.
    session_.random_allocation_guesses = 5;
  }
  void finish() {
    // Finalisation runs in the client's namespace because it may have to reach the gateway to
    // delete a port mapping. Clearing the flag makes a second call harmless, and net_ stays alive
    // so that mapping() can still query the gateway.
    if (sessionLive_) net_->client().enter([&] { core::holepunch_session_fini(&session_); });
    sessionLive_ = false;
  }
  // The creator's UPnP discovery: the gateway's records from its description.
  void readGateway() {
    net_->client().enter([&] {
      auto* urls = static_cast<UPNPUrls*>(calloc(1, sizeof(UPNPUrls)));
      auto* data = static_cast<IGDdatas*>(calloc(1, sizeof(IGDdatas)));
      // Sized from the session's own field, so the memcpy below copies exactly that field's
      // length.
      char lan[sizeof session_.gateway_lan_addr] = {};
      const std::string url = net_->upnpDescriptionUrl();
      ASSERT_EQ(UPNP_GetIGDFromUrl(url.c_str(), urls, data, lan, sizeof lan), 1);
      session_.gateway_urls = urls;
      session_.gateway_data = data;
      memcpy(session_.gateway_lan_addr, lan, sizeof lan);
      session_.gateway_status = core::kGatewayStatusUse;
      // Copied into strings of the fixture, so mapping() does not depend on the session's records
      // and works after finish().
      controlUrl_ = urls->controlURL;
      serviceType_ = data->first.servicetype;
    });
  }
  struct Mapping {
    int result;
    std::string client, port, description, enabled, lease;
  };
  // Asks the gateway itself which UDP mapping it holds for an external port, independently of what
  // the session believes. A result of 0 means an entry was found; otherwise there is none to
  // compare.
  Mapping mapping(uint16_t external) {
    Mapping m;
    net_->client().enter([&] {
      char client[64] = {}, port[8] = {}, description[80] = {}, enabled[8] = {}, lease[16] = {};
      m.result = UPNP_GetSpecificPortMappingEntry(controlUrl_.c_str(), serviceType_.c_str(),
                                                  std::to_string(external).c_str(), "UDP", nullptr, client,
                                                  port, description, enabled, lease);
      m = {m.result, client, port, description, enabled, lease};
    });
    return m;
  }
  ErrorCode offer() {
    // Replaced by the call's result; if the lambda did not get that far, the test would see
    // Unknown and not a success.
    ErrorCode result = ErrorCode::Unknown;
    net_->client().enter([&] { result = core::holepunch_session_create_offer(&session_); });
    return result;
  }
  std::vector<Cand> offered() const { return offeredCandidates(session_); }
  // Both candidates carry the session's control port, so this is meaningful only after offer() has
  // created the socket.
  std::vector<Cand> staticAndLocal() const {
    return {{core::kCandidateStatic, TraversalNetwork::kGatewayWan, session_.local_port_ctrl},
            {core::kCandidateLocal, TraversalNetwork::kClientLan, session_.local_port_ctrl}};
  }
  // Usable before start() as well, when there is no network whose server logs could be added.
  std::string why() const { return logs_.dump() + "\n" + (net_ ? net_->serverLogs() : std::string()); }

  std::unique_ptr<TraversalNetwork> net_;
  std::unique_ptr<sim::TestCertificates> certificates_;
  sim::LogCapture logs_;
  core::Log log_;
  core::HolepunchSession session_;
  bool sessionLive_ = false;
  std::string controlUrl_, serviceType_;
};

// Whichever address attribute each server sends first, the library reads the address and port
// the test reads from the same kind of answer: the gateway's address and, through a
// port-preserving NAT, the socket's own port.
TEST_F(TraversalTest, CoturnAndStundAnswersGiveTheNatsAddressAndPort) {
  start(NatMode::PortPreserving);
  net_->client().enter([&] {
    for (const std::string& server : TraversalNetwork::stunAddresses()) {
      const RawAnswer raw = askRaw(server);
      SCOPED_TRACE(server +
                   (raw.type == sim::kStunAttrXorMappedAddress ? " XOR-MAPPED-ADDRESS" : " MAPPED-ADDRESS"));
      // A failed ASSERT returns from the lambda, so the remaining servers are not asked either.
      ASSERT_NE(raw.type, 0) << why();
      EXPECT_EQ(raw.mapped.address, TraversalNetwork::kGatewayWan);
      // The NAT keeps source ports, so the port the server saw must be the one the socket was
      // bound to.
      EXPECT_EQ(raw.mapped.port, raw.localPort);

      uint16_t localPort = 0;
      // The library gets a fresh socket with a port of its own, so its answer is compared with
      // this port and not with that of the raw request.
      int sock = boundSocket(&localPort);
      const core::StunServer entry{const_cast<char*>(server.c_str()), TraversalNetwork::kStunPort};
      char address[core::kStunAddrSize] = {};
      uint16_t port = 0;
      EXPECT_TRUE(core::stun_get_external_address(&log_, &entry, address, &port, &sock)) << why();
      EXPECT_STREQ(address, TraversalNetwork::kGatewayWan);
      EXPECT_EQ(port, localPort);
      close(sock);
    }
  });
}

TEST_F(TraversalTest, APortPreservingNatOffersStaticAndLocalWithTheListsReadOverHttps) {
  start(NatMode::PortPreserving);
  ASSERT_EQ(offer(), ErrorCode::Success) << why();
  // With the external port equal to the local one, the static candidate already describes the
  // mapping, and no separate STUN candidate is expected.
  EXPECT_EQ(offered(), staticAndLocal());
  EXPECT_EQ(session_.stun_allocation_increment, 0);
  EXPECT_FALSE(session_.stun_random_allocation);
  // Four entries show that the downloaded list was used; when the download fails, this count is 0,
  // as the untrusted certificate test checks.
  ASSERT_EQ(session_.num_stun_servers_ipv4, 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(std::string(session_.stun_servers_ipv4[i].host), TraversalNetwork::stunAddresses()[i]);
    EXPECT_EQ(session_.stun_servers_ipv4[i].port, TraversalNetwork::kStunPort);
  }
  ASSERT_EQ(session_.num_stun_servers_ipv6, 1u);
  EXPECT_STREQ(session_.stun_servers_ipv6[0].host, "2001:db8::1");
  EXPECT_TRUE(logs_.contains("Calculating packet allocation based on 4 responses with the same address"));
}

TEST_F(TraversalTest, AFullyRandomNatIsGuessedAroundTheLastAnswer) {
  start(NatMode::FullyRandom);
  ASSERT_EQ(offer(), ErrorCode::Success) << why();
  EXPECT_TRUE(session_.stun_random_allocation) << why();
  const std::vector<Cand> list = offered();
  // Five guesses, then the static and the local candidate.
  ASSERT_EQ(list.size(), 7u);
  // The first guess has offset 0, so it is the port of the answer itself, from which the other
  // four are derived.
  const uint16_t p0 = list[0].port;
  const int offsets[] = {0, 1, -1, 2, -2};
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(list[i].type, core::kCandidateStun);
    EXPECT_EQ(list[i].addr, TraversalNetwork::kGatewayWan);
    int p = p0 + offsets[i];
    // Guesses past the top wrap into the dynamic range: 65535 + 1 = 65536 becomes (65536 + 49152)
    // % 65536 = 49152.
    if (p > 65535) p = (p + 49152) % 65536;
    // Guesses below 1024 wrap to the top: 1024 - 1 = 1023 becomes 1023 + 64511 = 65534.
    if (p < 1024) p += 64511;
    EXPECT_EQ(list[i].port, p);
  }
  EXPECT_EQ(std::vector<Cand>(list.begin() + 5, list.end()), staticAndLocal());
  EXPECT_TRUE(logs_.contains("Initiating random allocation guesses with 5 guesses"));
}

TEST_F(TraversalTest, ANatRewritingToOnePortIsGuessedOrOfferedAsDetectionSays) {
  for (const bool detection : {true, false}) {
    SCOPED_TRACE(detection ? "detection on" : "detection off");
    // Both rounds share one log capture, so the first round's messages are dropped before the
    // second.
    logs_.clear();
    start(NatMode::PortRewrite);
    // Has to follow start(), which initialises the session anew.
    session_.port_rewrite_detection = detection;
    ASSERT_EQ(offer(), ErrorCode::Success) << why();
    std::vector<Cand> expected;
    // Every server sees this same port, whatever the local one is. With detection on, the session
    // treats that as random allocation and offers five guesses around it; with detection off, it
    // offers the port alone.
    const uint16_t p = TraversalNetwork::kRewrittenPort;
    const std::vector<uint16_t> ports = detection ? std::vector<uint16_t>{p, uint16_t(p + 1), uint16_t(p - 1),
                                                                          uint16_t(p + 2), uint16_t(p - 2)}
                                                  : std::vector<uint16_t>{p};
    for (uint16_t port : ports)
      expected.push_back({core::kCandidateStun, TraversalNetwork::kGatewayWan, port});
    for (const Cand& c : staticAndLocal()) expected.push_back(c);
    EXPECT_EQ(offered(), expected);
    EXPECT_EQ(session_.stun_random_allocation, detection);
    EXPECT_EQ(session_.stun_allocation_increment, detection ? 1 : 0);
  }
}

TEST_F(TraversalTest, AListServerWithAnUntrustedCertificateLeavesTheBuiltInTable) {
  start(NatMode::PortPreserving, sim::ServedCertificate::OtherCa);
  ASSERT_EQ(offer(), ErrorCode::Success) << why();
  EXPECT_TRUE(logs_.contains("Getting stun servers returned error Network error")) << why();
  // Nothing of the rejected list may be kept; the offer succeeds through the built-in servers that
  // start() configured.
  EXPECT_EQ(session_.num_stun_servers_ipv4, 0u);
  EXPECT_EQ(offered(), staticAndLocal());
}

TEST_F(TraversalTest, AGatewayMappingIsOfferedWithoutStunAndRemovedAtFinalisation) {
  // No STUN servers are started, so the offer has only the gateway to rely on.
  start(NatMode::PortPreserving, sim::ServedCertificate::Trusted, false);
  net_->startUpnpGateway();
  // The counter is in place before the offer, so a zero afterwards means that the client sent
  // nothing to the STUN port.
  net_->lab().countUdpTo(net_->client(), "stun", TraversalNetwork::kStunPort);
  readGateway();
  ASSERT_EQ(offer(), ErrorCode::Success) << why();
  EXPECT_EQ(offered(), staticAndLocal());
  EXPECT_EQ(net_->lab().counted(net_->client(), "stun"), 0u);
  ASSERT_GE(session_.ipv6_sock, 0);
  // The offer must leave both of its sockets in non-blocking mode.
  EXPECT_TRUE(fcntl(session_.ipv6_sock, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(session_.ipv4_sock, F_GETFL) & O_NONBLOCK);
  // Saved now because the port is needed to query the gateway again after the session has been
  // finalised.
  const uint16_t port = session_.local_port_ctrl;
  EXPECT_TRUE(logs_.contains("holepunch_session_create_offer: Added local UPNP port mapping to port " +
                             std::to_string(port)));

  // As miniupnpd lists it. It keeps a requested lease of 0 ("no expiry") as its longest lease.
  const Mapping listed = mapping(port);
  ASSERT_EQ(listed.result, 0) << why();
  EXPECT_EQ(listed.client, TraversalNetwork::kClientLan);
  EXPECT_EQ(listed.port, std::to_string(port));
  EXPECT_EQ(listed.description, "Tessavane Streaming");
  // The lease is in seconds, so 600000 is just under seven days. The number is parsed only when
  // the text is not "0".
  EXPECT_TRUE(listed.lease == "0" || std::stoul(listed.lease) > 600000) << listed.lease;

  finish();
  EXPECT_TRUE(logs_.contains("Deleted UPNP local port ctrl mapping")) << why();
  // A non-zero result means the gateway no longer lists the port, which confirms the deletion
  // independently of the log.
  EXPECT_NE(mapping(port).result, 0);
}

// The gateway refuses the offer's mapping because its port is mapped for another host: the offer
// goes on with STUN, and finalisation leaves the other host's mapping alone.
TEST_F(TraversalTest, ARefusedMappingIsNeverDeleted) {
  start(NatMode::PortPreserving);
  net_->startUpnpGateway();
  readGateway();
  // The ten ports equal the ephemeral range set below, so whichever port the kernel picks for the
  // offer's socket is already mapped to the other host.
  constexpr uint16_t kFirst = 40000, kLast = 40009;
  net_->client().enter([&] {
    for (uint16_t p = kFirst; p <= kLast; p++) {
      const std::string text = std::to_string(p);
      ASSERT_EQ(UPNP_AddPortMapping(controlUrl_.c_str(), serviceType_.c_str(), text.c_str(), text.c_str(),
                                    "192.168.77.9", "other host", "UDP", nullptr, "0"),
                0);
    }
  });
  // The offer's socket gets one of the other host's ports.
  net_->client().run({"sysctl", "-q", "-w", "net.ipv4.ip_local_port_range=40000 40009"});
  // The result is checked only after the port range is restored, so a failed offer cannot leave
  // the client confined to ten ports.
  const ErrorCode result = offer();
  net_->client().run({"sysctl", "-q", "-w", "net.ipv4.ip_local_port_range=32768 60999"});
  ASSERT_EQ(result, ErrorCode::Success) << why();
  const uint16_t port = session_.local_port_ctrl;
  // Confirms that the narrowed range took effect; outside it there would have been no conflict to
  // test.
  ASSERT_GE(port, kFirst);
  ASSERT_LE(port, kLast);
  EXPECT_TRUE(logs_.contains("holepunch_session_create_offer: Adding upnp port mapping failed")) << why();
  EXPECT_EQ(offered(), (std::vector<Cand>{{core::kCandidateStatic, TraversalNetwork::kGatewayWan, port},
                                          {core::kCandidateLocal, TraversalNetwork::kClientLan, port}}));

  finish();
  // This text leaves out the word "Deleted", so it catches any message about deleting the mapping
  // that contains it, successful or not.
  EXPECT_FALSE(logs_.contains("UPNP local port ctrl mapping")) << why();
  const Mapping kept = mapping(port);
  ASSERT_EQ(kept.result, 0);
  EXPECT_EQ(kept.client, "192.168.77.9");
}

// Carrier loss reaches an interface a moment after its peer went down.
bool waitWithoutCarrier(const test_support::NetworkNamespace& ns, const std::string& interface) {
  // Polls up to 250 times, 20 ms apart, so it gives up after about five seconds plus the time the
  // ip commands take.
  for (int i = 0; i < 250; i++) {
    if (ns.run({"ip", "link", "show", interface}).out.find("NO-CARRIER") != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

// The local address as the interfaces of a namespace give it.
TEST_F(TraversalTest, TheLocalAddressIsTheFirstRunningIpv4Interface) {
  // This test builds its own namespaces and does not call start(); the fixture supplies only the
  // skip check and the log.
  test_support::NetworkLab lab;
  test_support::NetworkNamespace& peers = lab.add("peers");
  test_support::NetworkNamespace& loopbackOnly = lab.add("lo");
  test_support::NetworkNamespace& notRunning = lab.add("down");
  test_support::NetworkNamespace& ipv6Only = lab.add("v6");
  test_support::NetworkNamespace& several = lab.add("several");
  // The interface has an IPv4 address, but with its peer down it has no carrier and must not be
  // chosen.
  lab.link(notRunning, "eth0", "10.9.0.1/24", peers, "d0", "");
  peers.run({"ip", "link", "set", "d0", "down"});
  // Both ends are in the same namespace, so the interfaces can run without giving it an IPv4
  // address.
  lab.link(ipv6Only, "eth0", "fd00:9::1/64", ipv6Only, "eth1", "");
  lab.link(several, "eth0", "10.9.3.1/24", peers, "d1", "");
  peers.run({"ip", "link", "set", "d1", "down"});
  lab.link(several, "eth1", "10.9.1.1/24", peers, "p1", "10.9.1.2/24");
  lab.link(several, "eth2", "10.9.2.1/24", peers, "p2", "10.9.2.2/24");
  lab.fence();
  // Without this wait, eth0 could still count as running and its address would be returned.
  ASSERT_TRUE(waitWithoutCarrier(notRunning, "eth0"));
  ASSERT_TRUE(waitWithoutCarrier(several, "eth0"));

  struct Case {
    test_support::NetworkNamespace* ns;
    std::string address;  // "kept": unchanged
  };
  const std::vector<Case> cases = {
      {&loopbackOnly, "kept"}, {&notRunning, "kept"}, {&ipv6Only, "kept"}, {&several, "10.9.1.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns->name());
    logs_.clear();
    core::HolepunchSession session;
    ASSERT_EQ(core::holepunch_session_init(&session, &log_), ErrorCode::Success);
    core::Candidate candidate{};
    // A marker that is no address, so an untouched candidate can be told from one that was filled
    // in.
    strcpy(candidate.addr, "kept");
    // Only the lookup runs inside the namespace, since its interfaces are what decides the result.
    c.ns->enter([&] { core::get_client_addr_local(&session, &candidate); });
    core::holepunch_session_fini(&session);
    EXPECT_EQ(std::string(candidate.addr), c.address);
    // Compares two booleans, so the message must appear when no address was found and must be
    // absent when one was.
    EXPECT_EQ(logs_.contains("Couldn't find a valid external address!"), c.address == "kept") << logs_.dump();
  }
}

}  // namespace
