// Whole sessions on the internet path against one simulated console: the transport and PSN
// registration, the session request and control channel over reliable UDP, the probe and the
// stream over a data socket the test hands over, and the switch to the stream connection, to
// the stream running; the switch's wait when the console never acknowledges it, and a stop
// during that wait.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "console_link/core/holepunch_session.h"
#include "console_link/core/lib_init.h"
#include "console_link/core/senkusha.h"
#include "console_link/core/session.h"
#include "console_link/tests/rp_constants_fixture.h"
#include "console_link/tests/session_harness.h"
#include "testing/console_sim/internet_console.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/video_generator.h"

namespace {

using namespace std::chrono_literals;
using core::QuitReason;
using core::SessionEventType;
using test_support::SessionHarness;

constexpr std::array<uint8_t, 8> kAccountId = {0x31, 0x42, 0x53, 0x64, 0x75, 0x86, 0x97, 0xa8};
constexpr uint16_t kStreamPort = 9296;

void quickProbe(core::Senkusha* senkusha) {
  senkusha->connect_timeout_ms = 3000;
  senkusha->message_timeout_ms = 2000;
  senkusha->ping_timeout_ms = 1000;
}

class SessionInternetWhole : public ::testing::Test {
 protected:
  void SetUp() override {
    core::log_init(&log_, core::kLogAll, sim::LogCapture::callback, &holepunchLogs_);
    ASSERT_EQ(core::lib_init(), core::ErrorCode::Success);
    std::string error;
    ASSERT_TRUE(sim::readRpConstantsFile(constants_.path(), &consoleConstants_, &error)) << error;
  }
  void TearDown() override {
    harness_.reset();
    console_.reset();
  }

  // A UDP socket connected to the console's address at `port`.
  int connectedSocket(uint16_t port) {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    const sockaddr_in to = address_.sockaddr(port);
    EXPECT_EQ(connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    return sock;
  }

  // The stream's data socket, standing in for the data hole.
  static int dataSocket(void* user) {
    return static_cast<SessionInternetWhole*>(user)->connectedSocket(kStreamPort);
  }

  void start(bool answerSwitch, uint64_t switchAckMs) {
    sim::InternetConsoleConfig config;
    config.console.console.target = 1000100;
    config.console.console.accountId = kAccountId;
    config.console.psn = psn_;
    config.console.answerSwitch = answerSwitch;
    config.stream.profiles = {*sim::loadVideoFixture(CORVEL_SOURCE_DIR, "h264_160x90_bt601.h264")};
    console_.emplace(loop_, recorder_, address_.text(), consoleConstants_, config);

    holepunch_ = std::make_unique<core::HolepunchSession>();
    harness_ = std::make_unique<SessionHarness>();
    ASSERT_EQ(core::holepunch_session_init(holepunch_.get(), &log_), core::ErrorCode::Success);
    holepunch_->ctrl_sock = connectedSocket(console_->rudp().peer().port());
    std::memcpy(holepunch_->regist_value_a, psn_.valueA.data(), 16);
    std::memcpy(holepunch_->regist_value_b, psn_.valueB.data(), 16);
    std::memcpy(holepunch_->custom_data1, psn_.customData1.data(), 16);
    snprintf(holepunch_->local_addr, sizeof holepunch_->local_addr, "%s", psn_.localAddress.c_str());
    snprintf(holepunch_->console_addr, sizeof holepunch_->console_addr, "%s", address_.text().c_str());
    holepunch_->console_port_ctrl = console_->rudp().peer().port();

    core::SessionConnectInfo info = SessionHarness::connectInfo(true);
    info.holepunch_session = holepunch_.get();
    std::memcpy(info.psn_account_id, kAccountId.data(), kAccountId.size());
    ASSERT_EQ(harness_->init(info, ""), core::ErrorCode::Success);
    harness_->session->timeouts.senkusha_configure = quickProbe;
    harness_->session->timeouts.switch_ack_ms = switchAckMs;
    harness_->session->timeouts.data_socket = dataSocket;
    harness_->session->timeouts.data_socket_user = this;
    ASSERT_EQ(harness_->start(), core::ErrorCode::Success);
  }

  sim::LogCapture holepunchLogs_;
  core::Log log_{};
  test_support::SyntheticRpConstants constants_{"session-internet-whole"};
  sim::RpConstants consoleConstants_;
  sim::LoopbackAddress address_;
  sim::PollLoop loop_;
  sim::Recorder recorder_;
  const sim::PsnRegistValues psn_ =
      sim::makeSyntheticPsnRegistValues("session-internet-whole", "203.0.113.9");
  std::optional<sim::InternetConsole> console_;
  std::unique_ptr<core::HolepunchSession> holepunch_;
  std::unique_ptr<SessionHarness> harness_;
};

TEST_F(SessionInternetWhole, RunsToTheStreamWithTheSwitchAnswered) {
  start(true, 5000);
  ASSERT_TRUE(harness_->waitEvent(SessionEventType::Connected, 60s)) << harness_->logs.dump();
  EXPECT_EQ(console_->rudp().switchRequests().size(), 1u);
  EXPECT_EQ(console_->rudp().sessionRequests().size(), 1u);
  EXPECT_TRUE(harness_->logs.contains(
      "Received Switch to Stream Connection Ack... Switching to Stream Connection now"));
  harness_->finish();
  EXPECT_EQ(harness_->quit().reason, QuitReason::Stopped);
}

TEST_F(SessionInternetWhole, AnUnansweredSwitchEndsTheSessionAfterItsWait) {
  start(false, 500);
  ASSERT_TRUE(harness_->waitQuit(60s)) << harness_->logs.dump();
  EXPECT_EQ(console_->rudp().switchRequests().size(), 1u);
  EXPECT_TRUE(harness_->logs.contains("Failed to receive switch to stream connection ack!"));
  for (const auto& e : harness_->events()) EXPECT_NE(e.type, SessionEventType::Connected);
}

// A stop while the switch waits for its acknowledgement ends the session as a stop, not as a
// missing acknowledgement.
TEST_F(SessionInternetWhole, AStopDuringTheSwitchWaitEndsAsAStop) {
  start(false, 60'000);
  sim::RudpConsole& rudp = console_->rudp();
  ASSERT_TRUE(rudp.peer().waitFor([&] { return !rudp.switchRequests().empty(); }, 60s))
      << harness_->logs.dump();
  core::session_stop(harness_->session.get());
  ASSERT_TRUE(harness_->waitQuit(30s)) << harness_->logs.dump();
  EXPECT_EQ(harness_->quit().reason, QuitReason::Stopped);
  EXPECT_FALSE(harness_->logs.contains("Failed to receive switch to stream connection ack!"));
}

}  // namespace
