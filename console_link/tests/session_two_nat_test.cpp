// A whole session through a NAT on both sides, in network namespaces of the test's own: the
// client behind its gateway (the kernel's port-preserving NAT and a UPnP daemon), the console on
// a LAN of its own behind a second NAT, the session-manager web service on the lab's internet.
// The test is the creator: it finds the gateway, punches the control hole and hands the record
// to the session, whose thread runs the session over reliable UDP on it, punches the data hole
// and streams over it. Stopping, joining and finalising the session and freeing the record leave
// no socket, thread or gateway mapping behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console_link/core/internet/holepunch_offer.h"
#include "console_link/core/internet/holepunch_punch.h"
#include "console_link/core/internet/holepunch_session.h"
#include "console_link/core/session/lib_init.h"
#include "console_link/core/session/senkusha.h"
#include "console_link/core/session/session.h"
#include "console_link/tests/eventually.h"
#include "console_link/tests/holepunch_test_support.h"
#include "console_link/tests/offer_candidates.h"
#include "console_link/tests/rp_constants_fixture.h"
#include "console_link/tests/session_harness.h"
#include "testing/console_sim/console_holepunch.h"
#include "testing/console_sim/internet_console.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/notification_feed.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/session_manager_service.h"
#include "testing/console_sim/test_certificates.h"
#include "testing/console_sim/video_generator.h"
#include "testing/test_support/network_lab.h"
#include "testing/test_support/two_nat_network.h"

namespace {

using namespace std::chrono_literals;
using core::ErrorCode;
using core::QuitReason;
using core::SessionEventType;
using test_support::NatMode;
using test_support::SessionHarness;
using test_support::TraversalNetwork;
using test_support::TwoNatNetwork;

constexpr std::array<uint8_t, 8> kAccountId = {0x31, 0x42, 0x53, 0x64, 0x75, 0x86, 0x97, 0xa8};

const std::string& namespacesUnavailable() {
  static const std::string why = test_support::NetworkLab::unavailable();
  return why;
}

size_t runningThreads() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (readdir(dir)) count++;
    closedir(dir);
  }
  return count;
}

// The names of the process's threads, for failure messages.
std::string threadNames() {
  std::string names;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      FILE* comm = std::fopen((std::string("/proc/self/task/") + entry->d_name + "/comm").c_str(), "r");
      char name[32] = {};
      if (comm && std::fgets(name, sizeof name, comm)) names += name;
      if (comm) std::fclose(comm);
    }
    closedir(dir);
  }
  return names;
}

void quickProbe(core::Senkusha* senkusha) {
  senkusha->connect_timeout_ms = 5000;
  senkusha->message_timeout_ms = 3000;
  senkusha->ping_timeout_ms = 1000;
}

TEST(SessionTwoNatTest, StreamsThroughBothNatsAndLeavesNothingBehind) {
  if (!namespacesUnavailable().empty())
    GTEST_SKIP() << "network namespaces unavailable: " << namespacesUnavailable();
  ASSERT_EQ(core::lib_init(), ErrorCode::Success);
  test_support::SyntheticRpConstants constants("session-two-nat");
  sim::RpConstants consoleConstants;
  std::string error;
  ASSERT_TRUE(sim::readRpConstantsFile(constants.path(), &consoleConstants, &error)) << error;

  TwoNatNetwork net(NatMode::PortPreserving, NatMode::PortPreserving);
  net.traversal().startUpnpGateway();
  sim::PollLoop loop;
  sim::Recorder recorder;
  sim::NotificationFeed feed;
  sim::TestCertificates certificates(TwoNatNetwork::kWebServiceAddress);
  std::unique_ptr<sim::SessionManagerService> service;
  net.internet().enter([&] {
    service = std::make_unique<sim::SessionManagerService>(
        TwoNatNetwork::kWebServiceAddress, &certificates, sim::SessionManagerService::Options{.feed = &feed});
  });
  const sim::PsnRegistValues psn =
      sim::makeSyntheticPsnRegistValues("session-two-nat", TraversalNetwork::kClientLan);
  sim::InternetConsoleConfig config;
  config.console.console.target = 1000100;
  config.console.console.accountId = kAccountId;
  config.console.psn = psn;
  config.console.expectHost = "";
  config.stream.profiles = {*sim::loadVideoFixture(CORVEL_SOURCE_DIR, "h264_160x90_bt601.h264")};
  config.stream.live = sim::LiveStreamConfig{};
  config.punched = sim::PunchedHoles{};
  std::unique_ptr<sim::InternetConsole> console;
  net.console().enter([&] {
    console = std::make_unique<sim::InternetConsole>(loop, recorder, TwoNatNetwork::kConsoleLan,
                                                     consoleConstants, config);
  });
  sim::ConsoleHolepunch holes(*service, feed);
  console->punch(holes, {TwoNatNetwork::kConsoleGatewayWan});

  // The creator: its record, the gateway its UPnP discovery found, the control hole.
  sim::LogCapture creatorLogs;
  core::Log log{};
  core::log_init(&log, core::kLogAll, sim::LogCapture::callback, &creatorLogs);
  const size_t descriptorsBefore = openDescriptors();
  const size_t threadsBefore = runningThreads();
  const std::string threadsBeforeNames = threadNames();
  auto record = std::make_unique<core::HolepunchSession>();
  NotificationProducer producer{};
  net.client().enter([&] {
    ASSERT_EQ(startCreatorRecord(record.get(), &log,
                                 {.baseUrl = service->baseUrl(),
                                  .caFile = certificates.caFile(),
                                  .hashedId = countingHashedId(0xc0),
                                  .messageTimeoutMs = 10000,
                                  .probeRoundMs = 100,
                                  .probeQuietMs = 500},
                                 &feed, &producer),
              ErrorCode::Success);
    auto* urls = static_cast<UPNPUrls*>(calloc(1, sizeof(UPNPUrls)));
    auto* data = static_cast<IGDdatas*>(calloc(1, sizeof(IGDdatas)));
    record->gateway_urls = urls;
    record->gateway_data = data;
    ASSERT_EQ(UPNP_GetIGDFromUrl(net.traversal().upnpDescriptionUrl().c_str(), urls, data,
                                 record->gateway_lan_addr, sizeof record->gateway_lan_addr),
              1);
    record->gateway_status = core::kGatewayStatusUse;
    std::memcpy(record->regist_value_a, psn.valueA.data(), 16);
    std::memcpy(record->regist_value_b, psn.valueB.data(), 16);
    std::memcpy(record->custom_data1, psn.customData1.data(), 16);
    core::holepunch_session_set_state(record.get(), core::kHolepunchCustomData1Received);
    ASSERT_EQ(core::holepunch_session_create_offer(record.get()), ErrorCode::Success) << creatorLogs.dump();
    EXPECT_EQ(offeredCandidates(*record),
              (std::vector<OfferCandidate>{
                  {core::kCandidateStatic, TraversalNetwork::kGatewayWan, record->local_port_ctrl},
                  {core::kCandidateLocal, TraversalNetwork::kClientLan, record->local_port_ctrl}}));
    ASSERT_EQ(core::holepunch_session_punch_holes(record.get(), core::HolepunchPortType::Ctrl),
              ErrorCode::Success)
        << creatorLogs.dump() << net.natFlows(net.gateway()) << net.natFlows(net.consoleGateway());
  });
  ASSERT_TRUE(holes.finished().at(0).done);
  EXPECT_STREQ(record->console_addr, TwoNatNetwork::kConsoleGatewayWan);
  EXPECT_EQ(record->console_port_ctrl, console->controlPort());

  // The session over the control hole; its thread (started in the client's namespace) punches
  // the data hole.
  SessionHarness harness;
  core::SessionConnectInfo info = SessionHarness::connectInfo(true);
  info.holepunch_session = record.get();
  std::memcpy(info.psn_account_id, kAccountId.data(), kAccountId.size());
  ASSERT_EQ(harness.init(info, ""), ErrorCode::Success);
  harness.session->timeouts.senkusha_configure = quickProbe;
  std::atomic<size_t> frames = 0;
  harness.session->video_sink.sample_cb = [](const uint8_t*, size_t, int32_t, bool, void* user) {
    ++*static_cast<std::atomic<size_t>*>(user);
    return true;
  };
  harness.session->video_sink.user = &frames;
  net.client().enter([&] { ASSERT_EQ(harness.start(), ErrorCode::Success); });

  ASSERT_TRUE(harness.waitEvent(SessionEventType::Connected, 90s))
      << harness.logs.dump() << net.natFlows(net.gateway()) << net.natFlows(net.consoleGateway());
  EXPECT_TRUE(test_support::eventually([&] { return frames > 3; })) << harness.logs.dump();

  std::vector<uint8_t> dataHole;
  for (const auto& e : harness.events())
    if (e.type == SessionEventType::HolepunchData) dataHole.push_back(e.finished);
  EXPECT_EQ(dataHole, (std::vector<uint8_t>{0, 1}));
  EXPECT_TRUE(holes.progress().done);
  EXPECT_TRUE(record->state & core::kHolepunchDataEstablished);
  EXPECT_STREQ(record->console_addr, TwoNatNetwork::kConsoleGatewayWan);
  // The console reached the client's data socket through the client's NAT at the port the
  // gateway maps to it; the probe and the stream used that socket.
  ASSERT_TRUE(console->dataProber().selected());
  EXPECT_EQ(console->dataProber().selected()->address, TraversalNetwork::kGatewayWan);
  EXPECT_EQ(console->dataProber().selected()->port, record->local_port_data);
  EXPECT_TRUE(console->senkusha().peer().established());
  EXPECT_TRUE(console->switchedToStream());
  const std::vector<test_support::UpnpMapping> mapped = net.traversal().upnpMappings();
  EXPECT_EQ(mapped.size(), 2u);

  // The end: stop, join and finalise in the client's namespace (the gateway is asked there to
  // delete its mappings), then the creator frees the record.
  net.client().enter([&] { harness.finish(); });
  record.reset();
  console->stream().stopLiveStream();  // the console's own sending thread
  EXPECT_EQ(harness.quit().reason, QuitReason::Stopped);
  EXPECT_TRUE(creatorLogs.contains("Deleted UPNP local port ctrl mapping")) << creatorLogs.dump();
  EXPECT_TRUE(creatorLogs.contains("Deleted UPNP local port data mapping")) << creatorLogs.dump();
  EXPECT_TRUE(net.traversal().upnpMappings().empty());
  EXPECT_EQ(settledDescriptors(descriptorsBefore), descriptorsBefore) << "a socket outlived the session";
  EXPECT_TRUE(test_support::eventually([&] { return runningThreads() <= threadsBefore; }, 5s));
  EXPECT_EQ(runningThreads(), threadsBefore) << "a thread outlived the session:\n"
                                             << threadNames() << "before:\n"
                                             << threadsBeforeNames;
  console.reset();
  service.reset();
}

}  // namespace
