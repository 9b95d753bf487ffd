// The console's side of hole punching through a NAT on both sides, in network namespaces of the
// test's own: the web service on the lab's internet relays the session messages, the console's
// prober (alone, or on the internet console's punched ports) sits behind its own NAT, and the
// test plays the client by hand behind the client's NAT (raw UDP probes, reliable-UDP and Takion
// packets, libcurl posts). Also what the gateways' state tells a test: connection-tracking flows
// and UPnP mappings.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/console_sim/console_holepunch.h"
#include "testing/console_sim/console_prober.h"
#include "testing/console_sim/internet_console.h"
#include "testing/console_sim/rudp_wire.h"
#include "testing/console_sim/tests/hand_client.h"
#include "testing/test_support/network_lab.h"
#include "testing/test_support/two_nat_network.h"

namespace {

using namespace std::chrono_literals;
using test_support::NatMode;
using test_support::TraversalNetwork;
using test_support::TwoNatNetwork;

const hand::CurlGlobal curlGlobal;

const sim::ProbeHashedId kClientHashedId = [] {
  sim::ProbeHashedId id;
  id.fill(0x22);
  return id;
}();
const sim::ProbeHashedId kConsoleHashedId = [] {
  sim::ProbeHashedId id;
  id.fill(0x11);
  return id;
}();
constexpr uint16_t kClientSid = 4660;
constexpr uint16_t kConsoleSid = 0x5678;
constexpr uint16_t kConsolePort = 9296;
const sim::ProbeRequestId kClientRequestId = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5};

const std::string& namespacesUnavailable() {
  static const std::string why = test_support::NetworkLab::unavailable();
  return why;
}

// The web service on the lab's internet, pushing to the feed.
std::unique_ptr<sim::SessionManagerService> webService(TwoNatNetwork& net, sim::NotificationFeed& feed) {
  std::unique_ptr<sim::SessionManagerService> service;
  net.internet().enter([&] {
    service = std::make_unique<sim::SessionManagerService>(
        TwoNatNetwork::kWebServiceAddress, nullptr, sim::SessionManagerService::Options{.feed = &feed});
  });
  return service;
}

// What the hand-written client's probing found.
struct Probed {
  std::optional<hand::Datagram> selectedBy;  // the console's response that matched
  std::vector<hand::Datagram> consoleRequests;
};

// Answers a console request (type 6) with a response that names its sender; false for anything
// else.
bool answerRequest(hand::UdpClient& client, const hand::Datagram& d) {
  if (d.bytes.size() != 88 || d.bytes[0] != 6) return false;
  sim::ProbeRequestId id;
  std::copy(d.bytes.begin() + 75, d.bytes.begin() + 80, id.begin());
  client.send(d.from, d.fromPort,
              hand::probeBytes(7, kClientHashedId, kConsoleHashedId, kClientSid, kConsoleSid, id,
                               hand::encodedAddress(d.from, d.fromPort, kClientSid, kConsoleSid)));
  return true;
}

// Probes the console's candidates from the client's socket every 100 ms until a response with the
// client's request id arrives, answering the console's requests and sending its own request to a
// sender that is none of the candidates (a derived candidate); then goes on answering the
// console's requests until a second passes without one.
Probed probeConsole(hand::UdpClient& client, const std::vector<sim::ProbeTarget>& candidates) {
  Probed probed;
  const hand::Bytes request =
      hand::probeBytes(6, kClientHashedId, kConsoleHashedId, kClientSid, kConsoleSid, kClientRequestId);
  std::vector<sim::ProbeTarget> targets = candidates;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!probed.selectedBy && std::chrono::steady_clock::now() < deadline) {
    for (const sim::ProbeTarget& t : targets) client.trySend(t.address, t.port, request);
    while (std::optional<hand::Datagram> d = client.receive(100ms)) {
      if (answerRequest(client, *d)) {
        probed.consoleRequests.push_back(*d);
        const sim::ProbeTarget sender{d->from, d->fromPort};
        if (std::find(targets.begin(), targets.end(), sender) == targets.end()) {
          targets.push_back(sender);
          client.send(d->from, d->fromPort, request);
        }
      } else if (d->bytes.size() == 88 && d->bytes[0] == 7 &&
                 std::equal(kClientRequestId.begin(), kClientRequestId.end(), d->bytes.begin() + 75)) {
        probed.selectedBy = d;
        break;
      }
    }
  }
  while (std::optional<hand::Datagram> d = client.receive(1000ms)) {
    if (answerRequest(client, *d)) probed.consoleRequests.push_back(*d);
  }
  return probed;
}

TEST(TwoNatProbeTest, OneExchangeThroughBothNats) {
  if (!namespacesUnavailable().empty())
    GTEST_SKIP() << "network namespaces unavailable: " << namespacesUnavailable();
  struct Case {
    const char* name;
    NatMode consoleNat;
    TwoNatNetwork::Inbound clientInbound;
    bool derived;  // the console reaches the client from a port it never offered
  };
  const std::vector<Case> cases = {
      {"port-preserving NATs", NatMode::PortPreserving, TwoNatNetwork::Inbound::Replies, false},
      {"fully random console NAT, exposed client", NatMode::FullyRandom, TwoNatNetwork::Inbound::Forwarded,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoNatNetwork net(NatMode::PortPreserving, c.consoleNat, c.clientInbound);
    sim::PollLoop loop;
    sim::Recorder recorder;
    sim::NotificationFeed feed;
    std::unique_ptr<sim::SessionManagerService> service = webService(net, feed);
    std::unique_ptr<sim::ConsoleProber> prober;
    net.console().enter([&] {
      prober = std::make_unique<sim::ConsoleProber>(loop, recorder, TwoNatNetwork::kConsoleLan, kConsolePort,
                                                    sim::ProberOptions{.interval = 100ms});
    });
    std::unique_ptr<hand::UdpClient> client;
    net.client().enter([&] { client = std::make_unique<hand::UdpClient>(TraversalNetwork::kClientLan); });
    sim::ConsoleHolepunch console(*service, feed);

    sim::ConsoleExchangeScript script;
    script.offer.sid = kConsoleSid;
    script.offer.localHashedId.assign(kConsoleHashedId.begin(), kConsoleHashedId.end());
    script.offer.candidates = {{"LOCAL", TwoNatNetwork::kConsoleLan, "0.0.0.0", kConsolePort, 0},
                               {"STATIC", TwoNatNetwork::kConsoleGatewayWan, "0.0.0.0", kConsolePort, 0}};
    console.begin(script, *prober);
    std::optional<nlohmann::json> offer = hand::nextConsoleMessage(feed, 5s);
    ASSERT_TRUE(offer);
    ASSERT_EQ((*offer)["action"], "OFFER");

    // The client's side of the messages, posted from behind its NAT.
    const uint16_t port = client->port();
    long status = 0;
    net.client().enter([&] {
      EXPECT_EQ(hand::postMessage(service->baseUrl(), hand::resultText(1)), 204);
      status = hand::postMessage(
          service->baseUrl(),
          hand::clientMessageText("OFFER", 7, kClientSid, kConsoleSid,
                                  "[" + hand::candidateJson("STATIC", TraversalNetwork::kGatewayWan, port) +
                                      "," + hand::candidateJson("LOCAL", TraversalNetwork::kClientLan, port) +
                                      "]",
                                  "IiIiIiIiIiIiIiIiIiIiIiIiIiI="));
    });
    ASSERT_EQ(status, 204);
    std::optional<nlohmann::json> ack = hand::nextConsoleMessage(feed, 5s);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["action"], "RESULT");
    EXPECT_EQ((*ack)["reqId"], 7);

    const Probed probed = probeConsole(*client, {{TwoNatNetwork::kConsoleLan, kConsolePort},
                                                 {TwoNatNetwork::kConsoleGatewayWan, kConsolePort}});
    ASSERT_TRUE(probed.selectedBy) << net.natFlows(net.consoleGateway()) << net.natFlows(net.gateway());
    // Once the client's NAT lets them through, the console's requests come from the same address.
    ASSERT_FALSE(probed.consoleRequests.empty());
    EXPECT_EQ(probed.consoleRequests.back().from, probed.selectedBy->from);
    EXPECT_EQ(probed.consoleRequests.back().fromPort, probed.selectedBy->fromPort);
    // The console's packets come from its NAT's address; its answer names the client's NAT
    // address and the client's own port, which the client's NAT preserved.
    EXPECT_EQ(probed.selectedBy->from, TwoNatNetwork::kConsoleGatewayWan);
    EXPECT_EQ(probed.selectedBy->fromPort != kConsolePort, c.derived);
    const auto response = sim::decodeProbe(probed.selectedBy->bytes);
    ASSERT_TRUE(response);
    EXPECT_EQ(sim::decodeProbeAddress(*response),
              (std::pair<std::string, uint16_t>{TraversalNetwork::kGatewayWan, port}));
    ASSERT_TRUE(prober->waitFor([&] { return prober->selected().has_value(); }, 5s));
    EXPECT_EQ(*prober->selected(), (sim::ProbeTarget{TraversalNetwork::kGatewayWan, port}));
    // The client's LAN address is no address the console can reach.
    const std::vector<sim::ProbeRecord> received = prober->received();
    EXPECT_FALSE(std::any_of(received.begin(), received.end(), [](const sim::ProbeRecord& r) {
      return r.peerAddress == TraversalNetwork::kClientLan;
    }));

    net.client().enter([&] {
      EXPECT_EQ(
          hand::postMessage(service->baseUrl(),
                            hand::clientMessageText("ACCEPT", 8, kClientSid, kConsoleSid,
                                                    "[" +
                                                        hand::candidateJson(c.derived ? "DERIVED" : "STATIC",
                                                                            probed.selectedBy->from,
                                                                            probed.selectedBy->fromPort) +
                                                        "]",
                                                    "")),
          204);
    });
    std::optional<nlohmann::json> accept = hand::nextConsoleMessage(feed, 5s);
    ASSERT_TRUE(accept);
    EXPECT_EQ((*accept)["action"], "ACCEPT");
    EXPECT_EQ((*accept)["connRequest"]["candidate"][0]["addr"], TraversalNetwork::kGatewayWan);
    EXPECT_EQ((*accept)["connRequest"]["candidate"][0]["port"], port);
    net.client().enter([&] { EXPECT_EQ(hand::postMessage(service->baseUrl(), hand::resultText(2)), 204); });
    EXPECT_TRUE(console.waitFor([&] { return console.progress().done; }, 5s));
    prober.reset();
    service.reset();
  }
}

// The client's side of one exchange from its socket: acknowledges the console's OFFER, posts its
// own (reqId: its request id; candidates: the gateway's address and the LAN address on the
// socket's port), probes the console's candidates, posts its ACCEPT of the console's answer that
// matched and acknowledges the console's ACCEPT. The matching answer, or none.
std::optional<hand::Datagram> punchOneHole(test_support::TwoNatNetwork& net, sim::NotificationFeed& feed,
                                           const std::string& baseUrl, hand::UdpClient& socket, int reqId) {
  const std::optional<nlohmann::json> offer = hand::nextConsoleMessage(feed, 10s);
  if (!offer || (*offer)["action"] != "OFFER") {
    ADD_FAILURE() << "no OFFER";
    return std::nullopt;
  }
  std::vector<sim::ProbeTarget> candidates;
  for (const auto& c : (*offer)["connRequest"]["candidate"])
    candidates.push_back({c["addr"].get<std::string>(), c["port"].get<uint16_t>()});
  const uint16_t port = socket.port();
  net.client().enter([&] {
    EXPECT_EQ(hand::postMessage(baseUrl, hand::resultText((*offer)["reqId"].get<int>())), 204);
    EXPECT_EQ(
        hand::postMessage(baseUrl,
                          hand::clientMessageText(
                              "OFFER", reqId, kClientSid, kConsoleSid,
                              "[" + hand::candidateJson("STATIC", TraversalNetwork::kGatewayWan, port) + "," +
                                  hand::candidateJson("LOCAL", TraversalNetwork::kClientLan, port) + "]",
                              "IiIiIiIiIiIiIiIiIiIiIiIiIiI=")),
        204);
  });
  const std::optional<nlohmann::json> ack = hand::nextConsoleMessage(feed, 5s);
  EXPECT_TRUE(ack && (*ack)["action"] == "RESULT" && (*ack)["reqId"] == reqId);
  const Probed probed = probeConsole(socket, candidates);
  if (!probed.selectedBy) {
    ADD_FAILURE() << "no console answer" << net.natFlows(net.consoleGateway()) << net.natFlows(net.gateway());
    return std::nullopt;
  }
  net.client().enter([&] {
    EXPECT_EQ(hand::postMessage(
                  baseUrl, hand::clientMessageText("ACCEPT", reqId + 1, kClientSid, kConsoleSid,
                                                   "[" +
                                                       hand::candidateJson("STATIC", probed.selectedBy->from,
                                                                           probed.selectedBy->fromPort) +
                                                       "]",
                                                   "")),
              204);
  });
  const std::optional<nlohmann::json> accept = hand::nextConsoleMessage(feed, 5s);
  EXPECT_TRUE(accept && (*accept)["action"] == "ACCEPT");
  if (accept) {
    net.client().enter(
        [&] { EXPECT_EQ(hand::postMessage(baseUrl, hand::resultText((*accept)["reqId"].get<int>())), 204); });
  }
  return probed.selectedBy;
}

TEST(TwoNatProbeTest, InternetConsoleAnswersOnBothHolesThroughBothNats) {
  if (!namespacesUnavailable().empty())
    GTEST_SKIP() << "network namespaces unavailable: " << namespacesUnavailable();
  TwoNatNetwork net(NatMode::PortPreserving, NatMode::PortPreserving);
  sim::PollLoop loop;
  sim::Recorder recorder;
  sim::NotificationFeed feed;
  std::unique_ptr<sim::SessionManagerService> service = webService(net, feed);
  std::string error;
  const auto profile = sim::loadVideoFixture(CORVEL_SOURCE_DIR, "h264_160x90_bt601.h264", &error);
  ASSERT_TRUE(profile) << error;
  sim::InternetConsoleConfig config;
  config.stream.profiles = {*profile};
  config.punched = sim::PunchedHoles{};
  std::unique_ptr<sim::InternetConsole> console;
  net.console().enter([&] {
    console = std::make_unique<sim::InternetConsole>(
        loop, recorder, TwoNatNetwork::kConsoleLan, sim::makeSyntheticRpConstants("two-nat-console"), config);
  });
  sim::ConsoleHolepunch holepunch(*service, feed);
  console->punch(holepunch, {TwoNatNetwork::kConsoleGatewayWan});
  std::unique_ptr<hand::UdpClient> control, data;
  net.client().enter([&] {
    control = std::make_unique<hand::UdpClient>(TraversalNetwork::kClientLan);
    data = std::make_unique<hand::UdpClient>(TraversalNetwork::kClientLan);
  });

  // The control hole reaches the reliable-UDP console on the port its prober answered from.
  const std::optional<hand::Datagram> controlPeer = punchOneHole(net, feed, service->baseUrl(), *control, 7);
  ASSERT_TRUE(controlPeer);
  EXPECT_EQ(controlPeer->from, TwoNatNetwork::kConsoleGatewayWan);
  EXPECT_EQ(controlPeer->fromPort, console->controlPort());
  ASSERT_EQ(holepunch.finished().size(), 1u);
  EXPECT_TRUE(holepunch.finished()[0].done);
  control->send(
      controlPeer->from, controlPeer->fromPort,
      sim::rudp::encode(sim::rudp::Message{sim::rudp::kInitRequest, sim::rudp::initBlock(600, 0x80001234)}));
  std::optional<hand::Datagram> init;
  while ((init = control->receive(5s)) && sim::isProbeShaped(init->bytes)) {
  }
  ASSERT_TRUE(init);
  const sim::rudp::DecodedDatagram decoded = sim::rudp::decode(init->bytes);
  ASSERT_FALSE(decoded.messages.empty());
  EXPECT_EQ(decoded.messages[0].type, sim::rudp::kInitResponse);

  // The data hole, offered by the console as soon as the control exchange was done, carries the
  // Senkusha probe and, after the switch, the stream.
  const std::optional<hand::Datagram> dataPeer = punchOneHole(net, feed, service->baseUrl(), *data, 9);
  ASSERT_TRUE(dataPeer);
  EXPECT_EQ(dataPeer->fromPort, console->dataPort());
  EXPECT_TRUE(holepunch.progress().done);
  auto initAck = [&](uint32_t tag) {
    data->send(dataPeer->from, dataPeer->fromPort, hand::takionInit(tag));
    std::optional<hand::Datagram> d;
    while ((d = data->receive(5s)) && sim::isProbeShaped(d->bytes)) {
    }
    return hand::initAckTag(d) == tag;
  };
  EXPECT_TRUE(initAck(0x11111111));
  EXPECT_EQ(console->senkusha().peer().inits().size(), 1u);
  console->switchToStream();
  EXPECT_TRUE(initAck(0x22222222));
  EXPECT_EQ(console->stream().peer().inits().size(), 1u);

  // Each gateway holds one answered flow per hole, translated to its WAN address with the port
  // kept; the console's gateway sees the client's gateway as the remote end.
  const std::vector<test_support::NatFlow> clientFlows = net.natFlowList(net.gateway());
  for (const auto& hole :
       {std::pair{control.get(), console->controlPort()}, std::pair{data.get(), console->dataPort()}}) {
    const auto socket = hole.first;
    const auto consolePort = hole.second;
    const auto flow =
        std::find_if(clientFlows.begin(), clientFlows.end(), [&](const test_support::NatFlow& f) {
          return f.protocol == "udp" && f.source == TraversalNetwork::kClientLan &&
                 f.sourcePort == socket->port() && f.destination == TwoNatNetwork::kConsoleGatewayWan &&
                 f.destinationPort == consolePort;
        });
    ASSERT_NE(flow, clientFlows.end()) << net.natFlows(net.gateway());
    EXPECT_TRUE(flow->replied);
    EXPECT_EQ(flow->replyDestination, TraversalNetwork::kGatewayWan);
    EXPECT_EQ(flow->replyDestinationPort, socket->port());
  }
  const std::vector<test_support::NatFlow> consoleFlows = net.natFlowList(net.consoleGateway());
  EXPECT_TRUE(std::any_of(consoleFlows.begin(), consoleFlows.end(), [&](const test_support::NatFlow& f) {
    return f.source == TwoNatNetwork::kConsoleLan && f.sourcePort == console->dataPort() &&
           f.destination == TraversalNetwork::kGatewayWan && f.destinationPort == data->port() && f.replied;
  })) << net.natFlows(net.consoleGateway());
  console.reset();
  service.reset();
}

TEST(GatewayStateTest, UpnpMappingsAreReadFromTheGatewaysNftablesState) {
  if (!namespacesUnavailable().empty())
    GTEST_SKIP() << "network namespaces unavailable: " << namespacesUnavailable();
  TraversalNetwork net(NatMode::PortPreserving);
  EXPECT_TRUE(net.upnpMappings().empty());
  net.startUpnpGateway();
  const std::string url = net.upnpDescriptionUrl();
  net.client().run({"upnpc", "-u", url, "-a", TraversalNetwork::kClientLan, "40001", "40002", "UDP"});
  net.client().run({"upnpc", "-u", url, "-a", TraversalNetwork::kClientLan, "40003", "40003", "TCP"});
  EXPECT_EQ(net.upnpMappings(),
            (std::vector<test_support::UpnpMapping>{{"udp", 40002, TraversalNetwork::kClientLan, 40001},
                                                    {"tcp", 40003, TraversalNetwork::kClientLan, 40003}}))
      << net.serverLogs();
  net.client().run({"upnpc", "-u", url, "-d", "40002", "UDP"});
  net.client().run({"upnpc", "-u", url, "-d", "40003", "TCP"});
  EXPECT_TRUE(net.upnpMappings().empty()) << net.serverLogs();
}

}  // namespace
