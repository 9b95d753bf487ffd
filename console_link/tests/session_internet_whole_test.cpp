// Whole sessions on the internet path against one simulated console on loopback, its two holes
// punched: the test, as the creator, punches the control hole through the simulated web service;
// the session thread then runs the transport and PSN registration, the session request and the
// control channel over reliable UDP on it, punches the data hole (a new offer, its external
// address from a STUN server of the test's own), runs the probe and the stream over the data
// socket and switches to the stream connection in between. Also what a failed or stopped data
// hole does to the session, the switch's wait when the console never acknowledges it, and a
// stop at each long wait (the control connect of a local session among them).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console_link/core/internet/holepunch_offer.h"
#include "console_link/core/internet/holepunch_punch.h"
#include "console_link/core/internet/holepunch_session.h"
#include "console_link/core/internet/stun.h"
#include "console_link/core/session/lib_init.h"
#include "console_link/core/session/senkusha.h"
#include "console_link/core/session/session.h"
#include "console_link/tests/eventually.h"
#include "console_link/tests/holepunch_test_support.h"
#include "console_link/tests/rp_constants_fixture.h"
#include "console_link/tests/session_harness.h"
#include "testing/console_sim/console_holepunch.h"
#include "testing/console_sim/console_tcp_port.h"
#include "testing/console_sim/internet_console.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/notification_feed.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/session_manager_service.h"
#include "testing/console_sim/session_server.h"
#include "testing/console_sim/stun_responder.h"
#include "testing/console_sim/test_certificates.h"
#include "testing/console_sim/video_generator.h"

namespace {

using namespace std::chrono_literals;
using core::ErrorCode;
using core::QuitReason;
using core::SessionEventType;
using test_support::SessionHarness;

constexpr std::array<uint8_t, 8> kAccountId = {0x31, 0x42, 0x53, 0x64, 0x75, 0x86, 0x97, 0xa8};

void quickProbe(core::Senkusha* senkusha) {
  senkusha->connect_timeout_ms = 3000;
  senkusha->message_timeout_ms = 2000;
  senkusha->ping_timeout_ms = 1000;
}

class SessionInternetWhole : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(core::lib_init(), ErrorCode::Success);
    core::log_init(&log_, core::kLogAll, sim::LogCapture::callback, &holepunchLogs_);
    std::string error;
    ASSERT_TRUE(sim::readRpConstantsFile(constants_.path(), &consoleConstants_, &error)) << error;
    core::StunSettings settings = core::stun_default_settings();
    settings.builtin_servers = {{webAddress_.text(), stun_.port()}};
    settings.ipv4_list_url.clear();
    settings.ipv6_list_url.clear();
    settings.response_timeout_ms = 500;
    core::stun_set_settings(settings);
  }
  void TearDown() override {
    finish();
    core::stun_set_settings(core::stun_default_settings());
  }

  // The console with both holes' ends on loopback and its two exchanges: the control exchange
  // begins now, the data exchange (as `changeData` leaves it; null: none) once that is done.
  void makeConsole(
      bool answerSwitch, const std::function<void(sim::ConsoleExchangeScript&)>& changeData = [](auto&) {}) {
    descriptorsBefore_ = openDescriptors();
    sim::InternetConsoleConfig config;
    config.console.console.target = 1000100;
    config.console.console.accountId = kAccountId;
    config.console.psn = psn_;
    config.console.answerSwitch = answerSwitch;
    config.stream.profiles = {*sim::loadVideoFixture(CORVEL_SOURCE_DIR, "h264_160x90_bt601.h264")};
    config.stream.live = sim::LiveStreamConfig{};
    config.punched = sim::PunchedHoles{};
    config.punched->controlProber.interval = 20ms;
    config.punched->dataProber.interval = 20ms;
    console_ =
        std::make_unique<sim::InternetConsole>(loop_, recorder_, address_.text(), consoleConstants_, config);
    consoleHoles_ = std::make_unique<sim::ConsoleHolepunch>(*service_, feed_);
    consoleHoles_->begin(console_->controlExchange(), console_->controlProber());
    if (changeData) {
      sim::ConsoleExchangeScript data = console_->dataExchange();
      changeData(data);
      consoleHoles_->next(data, console_->dataProber());
    }
  }

  // The creator's part: the record, its control hole, then the session on it.
  void punchControlAndStart(uint32_t messageTimeoutMs, uint64_t switchAckMs = 5000,
                            std::atomic<core::Session*>* started = nullptr) {
    record_ = std::make_unique<core::HolepunchSession>();
    ASSERT_EQ(startCreatorRecord(record_.get(), &log_,
                                 {.baseUrl = service_->baseUrl(),
                                  .caFile = certificates_.caFile(),
                                  .hashedId = countingHashedId(0xc0),
                                  .messageTimeoutMs = messageTimeoutMs},
                                 &feed_, &producer_),
              ErrorCode::Success);
    recordLive_ = true;
    record_->stun_allocation_increment = 0;  // no measuring against one STUN server
    std::memcpy(record_->regist_value_a, psn_.valueA.data(), 16);
    std::memcpy(record_->regist_value_b, psn_.valueB.data(), 16);
    std::memcpy(record_->custom_data1, psn_.customData1.data(), 16);
    core::holepunch_session_set_state(record_.get(), core::kHolepunchCustomData1Received);
    ASSERT_EQ(core::holepunch_session_create_offer(record_.get()), ErrorCode::Success)
        << holepunchLogs_.dump();
    ASSERT_EQ(core::holepunch_session_punch_holes(record_.get(), core::HolepunchPortType::Ctrl),
              ErrorCode::Success)
        << holepunchLogs_.dump();
    ASSERT_EQ(record_->console_port_ctrl, console_->controlPort());

    harness_ = std::make_unique<SessionHarness>();
    core::SessionConnectInfo info = SessionHarness::connectInfo(true);
    info.holepunch_session = record_.get();
    std::memcpy(info.psn_account_id, kAccountId.data(), kAccountId.size());
    ASSERT_EQ(harness_->init(info, ""), ErrorCode::Success);
    recordLive_ = false;  // the session owns it now
    harness_->session->timeouts.senkusha_configure = quickProbe;
    harness_->session->timeouts.switch_ack_ms = switchAckMs;
    harness_->session->video_sink.sample_cb = [](const uint8_t*, size_t, int32_t, bool, void* user) {
      static_cast<SessionInternetWhole*>(user)->samples_++;
      return true;
    };
    harness_->session->video_sink.user = this;
    if (started) *started = harness_->session.get();
    ASSERT_EQ(harness_->start(), ErrorCode::Success);
  }

  // A session of the local network whose console takes the session request and then no
  // connection at all, so the control channel's connect waits (for two minutes).
  void startLocalWithAnUnansweredControlConnect() {
    sim::SessionConsole console;
    console.holdControlConnect = true;
    tcpPort_ = std::make_unique<sim::ConsoleTcpPort>(loop_, recorder_, tcpAddress_.text());
    tcpServer_ = std::make_unique<sim::SessionServer>(loop_, *tcpPort_, consoleConstants_, console);
    harness_ = std::make_unique<SessionHarness>();
    core::SessionConnectInfo info = SessionHarness::connectInfo(console.isPs5());
    std::memcpy(info.regist_key, console.registKey.data(), 16);
    std::memcpy(info.rp_key, console.rpKey.data(), 16);
    ASSERT_EQ(harness_->init(info, tcpAddress_.text()), ErrorCode::Success);
    harness_->session->target = console.target;
    harness_->session->ctrl.connect_timeout_ms = 120000;
    ASSERT_EQ(harness_->start(), ErrorCode::Success);
  }

  // Stop, join and finalise the session (or finalise the record alone), then the console; no
  // descriptor is left.
  void finish() {
    if (harness_) harness_->finish();
    tcpServer_.reset();
    tcpPort_.reset();
    if (recordLive_) core::holepunch_session_fini(record_.get());
    recordLive_ = false;
    harness_.reset();
    record_.reset();
    consoleHoles_.reset();
    console_.reset();
    if (descriptorsBefore_ != 0) {
      EXPECT_EQ(settledDescriptors(descriptorsBefore_), descriptorsBefore_)
          << "a descriptor outlived the session";
    }
    descriptorsBefore_ = 0;
  }

  // The data-hole events in their order (0 started, 1 punched).
  std::vector<uint8_t> dataHoleEvents() const {
    std::vector<uint8_t> finished;
    for (const auto& e : harness_->events())
      if (e.type == SessionEventType::HolepunchData) finished.push_back(e.finished);
    return finished;
  }

  size_t descriptorsBefore_ = 0;
  sim::LogCapture holepunchLogs_;
  core::Log log_{};
  test_support::SyntheticRpConstants constants_{"session-internet-whole"};
  sim::RpConstants consoleConstants_;
  sim::LoopbackAddress address_;
  sim::LoopbackAddress webAddress_;
  sim::TestCertificates certificates_{webAddress_.text()};
  sim::NotificationFeed feed_;
  std::unique_ptr<sim::SessionManagerService> service_ = std::make_unique<sim::SessionManagerService>(
      webAddress_.text(), &certificates_, sim::SessionManagerService::Options{.feed = &feed_});
  sim::PollLoop loop_;
  sim::Recorder recorder_;
  sim::StunResponder stun_{loop_, webAddress_.text()};
  const sim::PsnRegistValues psn_ =
      sim::makeSyntheticPsnRegistValues("session-internet-whole", "203.0.113.9");
  std::unique_ptr<sim::InternetConsole> console_;
  std::unique_ptr<sim::ConsoleHolepunch> consoleHoles_;
  std::unique_ptr<core::HolepunchSession> record_;
  bool recordLive_ = false;  // initialised and not yet handed to the session
  NotificationProducer producer_{};
  std::unique_ptr<SessionHarness> harness_;
  std::atomic<size_t> samples_ = 0;
  // The console of the local network (one case only).
  sim::LoopbackAddress tcpAddress_;
  std::unique_ptr<sim::ConsoleTcpPort> tcpPort_;
  std::unique_ptr<sim::SessionServer> tcpServer_;
};

TEST_F(SessionInternetWhole, StreamsOverThePunchedHoles) {
  makeConsole(true);
  punchControlAndStart(5000);
  ASSERT_TRUE(harness_->waitEvent(SessionEventType::Connected, 60s)) << harness_->logs.dump();
  ASSERT_TRUE(test_support::eventually([&] { return samples_ > 3; })) << harness_->logs.dump();

  // The data hole between the control channel and the probe, reported before and after.
  EXPECT_EQ(dataHoleEvents(), (std::vector<uint8_t>{0, 1}));
  EXPECT_TRUE(harness_->logs.contains("Punching hole for data connection"));
  EXPECT_TRUE(harness_->logs.contains(">> Punched hole for data connection!"));
  EXPECT_TRUE(consoleHoles_->progress().done);
  EXPECT_TRUE(record_->state & core::kHolepunchDataEstablished);
  EXPECT_EQ(record_->data_sock, -1) << "the session thread takes the data socket over";
  // The probe and the stream both ran over the data socket: the console's probe finished its
  // handshake on its data port, and the stream took that port over after the switch.
  EXPECT_TRUE(console_->senkusha().peer().established());
  EXPECT_TRUE(console_->switchedToStream());
  EXPECT_EQ(console_->rudp().switchRequests().size(), 1u);
  EXPECT_EQ(console_->rudp().sessionRequests().size(), 1u);

  harness_->finish();
  EXPECT_EQ(harness_->quit().reason, QuitReason::Stopped);
  EXPECT_EQ(harness_->logs.lineWithText("web-secret-7f3a"), "");
}

TEST_F(SessionInternetWhole, AnUnansweredSwitchEndsTheSessionAfterItsWait) {
  makeConsole(false);
  punchControlAndStart(5000, 500);
  ASSERT_TRUE(harness_->waitQuit(60s)) << harness_->logs.dump();
  EXPECT_EQ(console_->rudp().switchRequests().size(), 1u);
  EXPECT_TRUE(harness_->logs.contains("Failed to receive switch to stream connection ack!"));
  for (const auto& e : harness_->events()) EXPECT_NE(e.type, SessionEventType::Connected);
}

// A stop at a wait that would last long ends the session within a second, as a stop, not as
// the failure of the step it interrupted.
TEST_F(SessionInternetWhole, AStopEndsTheSessionWithinASecondAtEachWait) {
  struct Case {
    const char* name;
    std::function<void()> begin;
    std::function<bool()> reached;      // the session waits there now
    std::vector<std::string> lines;     // logged
    std::vector<std::string> notLines;  // never logged
  };
  const Case cases[] = {
      {"the control channel's connect (local network)",
       [&] { startLocalWithAnUnansweredControlConnect(); },
       [&] { return harness_->logs.contains("Starting ctrl"); },
       {"Ctrl requested to stop while connecting"},
       {"Ctrl connect failed"}},
      {"the switch's wait for its acknowledgement",
       [&] {
         makeConsole(false);
         punchControlAndStart(5000, 60'000);
       },
       [&] { return !console_->rudp().switchRequests().empty(); },
       {},
       {"Failed to receive switch to stream connection ack!"}},
      {"candidate probing of the data hole under junk traffic",
       [&] {
         makeConsole(true);
         // The console answers none of the client's probes; from a port that is none of its
         // candidates it sends probes without the exchange's ids every 20 ms.
         sim::ConsoleProber& data = console_->dataProber();
         const size_t other = data.openSocket();
         data.configure([&](sim::ProberOptions& o) {
           o.layout = sim::ProbeIdLayout::Absent;
           o.answer = sim::ProbeAnswer::Ignore;
           o.requestSocket = other;
           o.interval = 20ms;
           o.rounds = 10000;
         });
         punchControlAndStart(30000);
       },
       [&] {
         size_t requests = 0;
         for (const sim::ProbeRecord& r : console_->dataProber().received())
           requests += r.message && r.message->isRequest() ? 1 : 0;
         return requests >= 2;  // the client has resent its probe once at least
       },
       {"check_candidates: canceled"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.begin();
    ASSERT_TRUE(test_support::eventually(c.reached, 60s)) << harness_->logs.dump() << holepunchLogs_.dump();
    std::this_thread::sleep_for(200ms);  // well inside the wait
    const auto stopped = std::chrono::steady_clock::now();
    core::session_stop(harness_->session.get());
    ASSERT_TRUE(harness_->waitQuit(30s)) << harness_->logs.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s) << harness_->logs.dump();
    EXPECT_EQ(harness_->quit().reason, QuitReason::Stopped) << harness_->logs.dump();
    const auto logged = [&](const std::string& line) {
      return harness_->logs.contains(line) || holepunchLogs_.contains(line);
    };
    for (const std::string& line : c.lines) EXPECT_TRUE(logged(line)) << line;
    for (const std::string& line : c.notLines) EXPECT_FALSE(logged(line)) << line;
    finish();
  }
}

TEST_F(SessionInternetWhole, AFailedDataHoleEndsTheSessionWithTheControlChannel) {
  struct Case {
    const char* name;
    std::function<void(sim::ConsoleExchangeScript&)> data;  // null: no data exchange
    bool stunSilent;
    const char* line;
  };
  const Case cases[] = {
      {"no data OFFER", nullptr, false,
       "holepunch_session_punch_holes: Timed out waiting for OFFER holepunch session message."},
      {"TERMINATE for the ACCEPT",
       [](sim::ConsoleExchangeScript& s) { s.accept = sim::ConsoleAccept::Terminate; }, false,
       "holepunch_session_punch_holes: canceled"},
      {"no STUN answer for the data offer", [](sim::ConsoleExchangeScript&) {}, true,
       "!! Failed to create offer msg for data connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeConsole(true, c.data);
    punchControlAndStart(1500);
    if (c.stunSilent) stun_.silent();
    ASSERT_TRUE(harness_->waitQuit(60s)) << harness_->logs.dump();
    EXPECT_TRUE(harness_->logs.contains(c.line) || holepunchLogs_.contains(c.line))
        << harness_->logs.dump() << holepunchLogs_.dump();
    EXPECT_TRUE(harness_->logs.contains("!! Failed to punch hole for data connection."));
    EXPECT_TRUE(harness_->logs.contains("Ctrl stopped"));
    EXPECT_FALSE(harness_->logs.contains("Starting Senkusha"));
    EXPECT_EQ(dataHoleEvents(), (std::vector<uint8_t>{0}));
    // A failed data hole sets no quit reason of its own.
    EXPECT_EQ(harness_->quit().reason, QuitReason::None);
    EXPECT_FALSE(record_->state & core::kHolepunchDataEstablished);
    finish();
  }
}

TEST_F(SessionInternetWhole, AStopDuringTheDataHoleEndsItsWaitAtOnce) {
  // The console withholds its ACCEPT; the session is stopped while the client waits for it.
  makeConsole(true, [](sim::ConsoleExchangeScript& s) { s.accept = sim::ConsoleAccept::Withhold; });
  std::atomic<int> accepts = 0;
  std::atomic<core::Session*> session = nullptr;
  consoleHoles_->onClientMessage([&](const sim::ClientSessionMessage& m) {
    if (m.action == "ACCEPT" && ++accepts == 2) core::session_stop(session.load());
  });
  punchControlAndStart(30000, 5000, &session);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(harness_->waitQuit(60s)) << harness_->logs.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 25s) << "the 30 s wait for the ACCEPT ran out";
  EXPECT_EQ(harness_->quit().reason, QuitReason::Stopped);
  EXPECT_TRUE(holepunchLogs_.contains("holepunch_session_punch_holes: canceled"));
  EXPECT_TRUE(harness_->logs.contains("Ctrl stopped"));
  harness_->finish();
  // The cancel was used up, so the record's later waits (its finalisation's) run normally.
  EXPECT_FALSE(record_->cancel);
}

}  // namespace
