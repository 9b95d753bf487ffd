// Candidate probing through the kernel's NAT, in network namespaces of the test's own: the
// client behind its gateway, senders that are none of the console's candidates (the console
// behind its own NAT answering from another port, a host on the internet, a host on the
// client's side of its gateway). Each becomes a DERIVED candidate, and the address the client
// is seen at comes from the local candidate on the matching side of the client's NAT.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console_link/core/internet/holepunch_probe.h"
#include "console_link/tests/holepunch_test_support.h"
#include "testing/console_sim/console_prober.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/test_support/network_lab.h"
#include "testing/test_support/two_nat_network.h"

namespace {

using namespace std::chrono_literals;
using core::ErrorCode;
using test_support::NatMode;
using test_support::TraversalNetwork;
using test_support::TwoNatNetwork;

constexpr uint16_t kClientSid = 0x1234;
constexpr uint16_t kConsoleSid = 0x5678;
const sim::ProbeIds kIds{countingHashedId(0xc0), countingHashedId(0x10), kClientSid, kConsoleSid};

const std::string& namespacesUnavailable() {
  static const std::string why = test_support::NetworkLab::unavailable();
  return why;
}

// Where the sender that is none of the console's candidates sits.
enum class Sender {
  ConsoleOtherPort,  // the console behind its port-preserving NAT, from a port it never offered
  Internet,          // a host on the internet at a public address
  ClientSide,        // a host on the client's side of its gateway at a private address
};

TEST(HolepunchTwoNatTest, DerivedCandidatesTakeTheMappedAddressFromTheRightSide) {
  if (!namespacesUnavailable().empty())
    GTEST_SKIP() << "network namespaces unavailable: " << namespacesUnavailable();
  struct Case {
    const char* name;
    Sender sender;
    const char* address;  // where the client sees it
    size_t local;         // the local candidate that names the client's address: 0 LOCAL, 1 STATIC
  };
  const Case cases[] = {
      {"console from another port", Sender::ConsoleOtherPort, TwoNatNetwork::kConsoleGatewayWan, 1},
      {"public sender", Sender::Internet, "203.0.113.5", 1},
      {"private sender", Sender::ClientSide, "192.168.1.20", 0},
      {"private sender at the top of 172.16/12", Sender::ClientSide, "172.31.200.7", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client's gateway lets every new flow in (an exposed host): the senders reach it from
    // addresses it never sent to.
    TwoNatNetwork net(NatMode::PortPreserving, NatMode::PortPreserving, TwoNatNetwork::Inbound::Forwarded);
    if (c.sender == Sender::Internet) {
      net.lab().addAddress(net.internet(), "lo", "203.0.113.5/32");
      net.lab().route(net.client(), "203.0.113.5/32", TraversalNetwork::kGatewayLan);
      net.lab().route(net.gateway(), "203.0.113.5/32", "45.45.0.2");
      net.lab().fence();
    } else if (c.sender == Sender::ClientSide) {
      const std::string host = std::string(c.address) + "/32";
      net.lab().addAddress(net.gateway(), "lo", host);
      net.lab().route(net.client(), host, TraversalNetwork::kGatewayLan);
      net.lab().fence();
    }

    sim::LogCapture logs;
    core::Log log{};
    core::log_init(&log, core::kLogAll, sim::LogCapture::callback, &logs);
    core::HolepunchSession session{};
    ASSERT_EQ(core::holepunch_session_init(&session, &log), ErrorCode::Success);
    setExchangeIds(session, kIds);
    session.probe_round_ms = 100;
    session.probe_quiet_ms = 500;
    uint16_t clientPort = 0;
    net.client().enter([&] {
      session.ipv4_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      ASSERT_EQ(bind(session.ipv4_sock, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
      socklen_t length = sizeof any;
      getsockname(session.ipv4_sock, reinterpret_cast<sockaddr*>(&any), &length);
      clientPort = ntohs(any.sin_port);
    });
    const core::Candidate local[2] = {
        probeCandidate(core::kCandidateLocal, TraversalNetwork::kClientLan, clientPort),
        probeCandidate(core::kCandidateStatic, TraversalNetwork::kGatewayWan, clientPort)};

    sim::PollLoop loop;
    sim::Recorder recorder;
    std::unique_ptr<sim::ConsoleProber> prober;
    const sim::ProberOptions options{
        .ids = kIds, .answer = sim::ProbeAnswer::AfterOwnAnswered, .interval = 100ms, .rounds = 200};
    sim::ProbeTarget target{TraversalNetwork::kGatewayWan, clientPort};
    switch (c.sender) {
      case Sender::ConsoleOtherPort:
        net.console().enter([&] {
          prober =
              std::make_unique<sim::ConsoleProber>(loop, recorder, TwoNatNetwork::kConsoleLan, 0, options);
          const size_t other = prober->openSocket();
          prober->configure([&](sim::ProberOptions& o) { o.answerSocket = o.requestSocket = other; });
        });
        break;
      case Sender::Internet:
        net.internet().enter([&] {
          prober = std::make_unique<sim::ConsoleProber>(loop, recorder, "203.0.113.5", 0, options);
        });
        break;
      case Sender::ClientSide:
        net.gateway().enter(
            [&] { prober = std::make_unique<sim::ConsoleProber>(loop, recorder, c.address, 0, options); });
        target = {TraversalNetwork::kClientLan, clientPort};
        break;
    }
    prober->probe({target});
    // The console's one candidate is its offered port, which the senders above never use.
    const core::Candidate console =
        probeCandidate(core::kCandidateStatic, TwoNatNetwork::kConsoleGatewayWan,
                       c.sender == Sender::ConsoleOtherPort ? prober->port() : uint16_t{9});

    ErrorCode result = ErrorCode::Unknown;
    core::Candidate selected{};
    net.client().enter([&] {
      int sock = -1;
      result = core::check_candidates(&session, local, &console, 1, &sock, &selected);
      if (sock >= 0) close(sock);
    });
    EXPECT_EQ(result, ErrorCode::Success) << logs.dump() << net.natFlows(net.gateway());
    EXPECT_EQ(selected.type, core::kCandidateDerived);
    EXPECT_STREQ(selected.addr, c.address);
    EXPECT_TRUE(logs.contains(std::string("check_candidates: Received new candidate at ") + c.address));
    EXPECT_STREQ(selected.addr_mapped, local[c.local].addr);
    EXPECT_EQ(selected.port_mapped, local[c.local].port);
    // The sender sees the client at the mapped address and port, and the client's answers name
    // the sender as the client saw it.
    const std::vector<sim::ProbeRecord> received = prober->received();
    ASSERT_FALSE(received.empty());
    for (const sim::ProbeRecord& r : received) {
      EXPECT_EQ(r.peerAddress, local[c.local].addr);
      EXPECT_EQ(r.peerPort, local[c.local].port);
      if (r.message && r.message->isResponse()) {
        EXPECT_EQ(sim::decodeProbeAddress(*r.message).first, c.address);
      }
    }
    prober.reset();
    core::holepunch_session_fini(&session);
  }
}

}  // namespace
