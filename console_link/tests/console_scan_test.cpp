// Scans and wake-ups against the simulated console's discovery service (h18, h03, h19), and the
// broadcast scans, which run only inside a network namespace of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_link/include/console_link.h"
#include "testing/console_sim/discovery_responder.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/test_support/private_network.h"

namespace {

// Runs the library's scans and wake-ups against a simulated console on real sockets. A scan hands
// each host to FoundHosts through the callback and has finished with it on return, while the
// responder answers and records requests on its own thread. The tests therefore check both sides:
// the hosts reported and the datagrams that arrived. Requests that no answer confirms have to be
// waited for before they are counted.
struct FoundHosts {
  std::mutex mutex;
  std::vector<DiscoveredHost> hosts;
  static void onHost(const DiscoveredHost* host, void* user) {
    auto* self = static_cast<FoundHosts*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->hosts.push_back(*host);
  }
};

class ConsoleScanTest : public ::testing::Test {
 protected:
  // A responder is a local of the test body, so it is destroyed before the loop and recorder it
  // was given.
  sim::LoopbackAddress address_;
  sim::PollLoop loop_;
  sim::Recorder recorder_;
};

TEST_F(ConsoleScanTest, ConsoleAnsweringEverySearchIsReportedOnce) {
  sim::DiscoveryConsole console;
  // A console that is not ready answers as standby, which the scan reports as state 2.
  console.ready = false;
  console.runningAppTitleId = "PPSA01234";
  console.runningAppName = "Simulated Game";
  sim::DiscoveryResponder responder(loop_, recorder_, address_.text(), console);

  FoundHosts found;
  // Every search of the 100 ms scan can be answered, but all answers share one address and
  // host-id, so both the count and the callback must show a single host.
  EXPECT_EQ(h18(address_.text().c_str(), 100, FoundHosts::onHost, &found), 1);
  ASSERT_EQ(found.hosts.size(), 1u);
  const DiscoveredHost& host = found.hosts[0];
  EXPECT_STREQ(host.hostAddress, address_.text().c_str());
  EXPECT_STREQ(host.hostName, "PS5-SIM");
  EXPECT_STREQ(host.hostId, "0123456789AB");
  EXPECT_STREQ(host.systemVersion, "09400003");
  EXPECT_STREQ(host.runningAppTitleId, "PPSA01234");
  EXPECT_STREQ(host.runningAppName, "Simulated Game");
  EXPECT_EQ(host.isPs5, 1);
  EXPECT_EQ(host.state, 2);
  EXPECT_EQ(host.hostRequestPort, 997);
  // The OR is zero only when both reserved values are zero.
  EXPECT_EQ(host.reserved[0] | host.reserved[1], 0);

  // Two rounds, each a PS5 search to 9302 and a PS4 search to 987, unicast to the target only.
  const auto requests = responder.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 0; i < requests.size(); i++) {
    // Searches alternate: indexes 0 and 2 go to 9302, indexes 1 and 3 to 987.
    const bool ps5 = i % 2 == 0;
    EXPECT_EQ(requests[i].requestLine, "SRCH * HTTP/1.1");
    EXPECT_EQ(requests[i].localPort, ps5 ? 9302 : 987);
    EXPECT_EQ(requests[i].field("device-discovery-protocol-version"), ps5 ? "00030010" : "00020020");
    EXPECT_TRUE(requests[i].endsWithNul);
    EXPECT_EQ(requests[i].fields.size(), 1u);
  }
}

TEST_F(ConsoleScanTest, ConsolesAreToldApartByAddressAndHostId) {
  sim::DiscoveryResponder responder(loop_, recorder_, address_.text(), sim::DiscoveryConsole{});
  // Both answers come from the same address, so only the host-id tells them apart. The first
  // carries version 00020020 and status 200, giving isPs5 0 and state 1.
  responder.setRawAnswers(
      {"HTTP/1.1 200 Ok\nhost-id:AAAA\nhost-name:first\ndevice-discovery-protocol-version:00020020\n",
       "HTTP/1.1 620 Server Standby\nhost-id:BBBB\nhost-name:second\n"});
  FoundHosts found;
  EXPECT_EQ(h18(address_.text().c_str(), 300, FoundHosts::onHost, &found), 2);
  ASSERT_EQ(found.hosts.size(), 2u);
  EXPECT_STREQ(found.hosts[0].hostName, "first");
  EXPECT_EQ(found.hosts[0].isPs5, 0);
  EXPECT_EQ(found.hosts[0].state, 1);
  EXPECT_STREQ(found.hosts[1].hostName, "second");

  // The array scan keeps what fits.
  DiscoveredHost hosts[2];
  // The fill pattern exposes stray writes: with room for one host, hosts[1].state must still read
  // 0x7e7e7e7e, and the return value counts the hosts stored, not those heard.
  memset(hosts, 0x7e, sizeof hosts);
  EXPECT_EQ(h03(address_.text().c_str(), 300, hosts, 1), 1);
  EXPECT_STREQ(hosts[0].hostName, "first");
  EXPECT_EQ(hosts[1].state, 0x7e7e7e7e);
  EXPECT_EQ(h03(address_.text().c_str(), 300, hosts, 2), 2);
  EXPECT_STREQ(hosts[1].hostName, "second");
}

TEST_F(ConsoleScanTest, AnyAddressTargetSendsNothing) {
  sim::DiscoveryResponder responder(loop_, recorder_, address_.text(), sim::DiscoveryConsole{});
  FoundHosts found;
  // This address counts as a target that yields nothing. It does not fall back to a broadcast as
  // null, empty and name targets do.
  EXPECT_EQ(h18("0.0.0.0", 300, FoundHosts::onHost, &found), 0);
  EXPECT_TRUE(responder.requests().empty());
}

TEST_F(ConsoleScanTest, WakeUpCarriesTheCredential) {
  sim::DiscoveryConsole console;
  console.ready = false;
  sim::DiscoveryResponder responder(loop_, recorder_, address_.text(), console);
  // The credential is hexadecimal text, so ff arrives as 255. The last argument picks the console
  // kind: 1 goes to port 9302, 0 to 987.
  EXPECT_EQ(h19(address_.text().c_str(), "00000000000000ff", 1), 0);
  // Only the first 16 hex digits count; the trailing ffff is dropped and 0x1f2e3d4c5b6a7980
  // arrives.
  EXPECT_EQ(h05(address_.text().c_str(), "1f2e3d4c5b6a7980ffff", 0), 0);
  // The responder reads the datagrams on its own thread.
  for (int i = 0; i < 400 && responder.wakeups().size() < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto wakeups = responder.wakeups();
  ASSERT_EQ(wakeups.size(), 2u);
  EXPECT_EQ(wakeups[0].credential, 255u);
  EXPECT_EQ(wakeups[0].protocolVersion, "00030010");
  EXPECT_EQ(wakeups[0].localPort, 9302);
  EXPECT_EQ(wakeups[1].credential, 0x1f2e3d4c5b6a7980u);
  EXPECT_EQ(wakeups[1].protocolVersion, "00020020");
  EXPECT_EQ(wakeups[1].localPort, 987);
  const auto requests = responder.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].requestLine, "WAKEUP * HTTP/1.1");
  EXPECT_EQ(requests[0].field("client-type"), "vr");
  EXPECT_EQ(requests[0].field("auth-type"), "R");
  EXPECT_EQ(requests[0].field("model"), "w");
  EXPECT_EQ(requests[0].field("app-type"), "r");
  EXPECT_TRUE(requests[0].endsWithNul);
  // The console woke from the packet.
  EXPECT_TRUE(responder.console().ready);
}

// ---- Broadcast, inside a network namespace of its own -----------------------------------------

TEST(ConsoleBroadcastScan, NullEmptyOrNameTargetsBroadcast) {
  std::string skipped;
  std::vector<int32_t> results;
  std::vector<std::string> addresses;
  // On Linux a network namespace belongs to the thread that enters it, so the work runs on a
  // thread that ends afterwards and the other tests keep their network. The join also makes the
  // three results readable without a lock.
  std::thread inside([&] {
    skipped = test_support::enterPrivateNetwork();
    if (!skipped.empty()) return;
    // A socket stays in the namespace it was created in, so the simulator is built only after the
    // switch.
    sim::PollLoop loop;
    sim::Recorder recorder;
    // A console listening on every address of the namespace hears broadcasts.
    sim::DiscoveryResponder responder(loop, recorder, "0.0.0.0", sim::DiscoveryConsole{});
    // A second of scanning each (the second round at 350 ms), so a loaded machine still answers
    // in time.
    for (const char* target : {static_cast<const char*>(nullptr), "", "console.invalid"}) {
      FoundHosts found;
      results.push_back(h18(target, 1000, FoundHosts::onHost, &found));
      for (const auto& host : found.hosts) addresses.push_back(host.hostAddress);
    }
    // The responder records on its own thread: the last searches may still be on their way.
    for (int i = 0; i < 400 && responder.requests().size() < 12; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const auto& request : responder.requests()) {
      EXPECT_EQ(request.method, "SRCH");
    }
    // Three targets, two rounds each and two searches per round make 12. The wait above stops at
    // 12 or after about two seconds, so this line also catches a surplus already recorded.
    EXPECT_EQ(responder.requests().size(), 12u);
  });
  inside.join();
  // The skip has to happen here, as the macro returns only from the function it stands in.
  if (!skipped.empty()) GTEST_SKIP() << "no private network namespace: " << skipped;
  EXPECT_EQ(results, (std::vector<int32_t>{1, 1, 1}));
  EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.1"}));
}

}  // namespace
