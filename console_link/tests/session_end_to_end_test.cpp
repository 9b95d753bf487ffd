// Whole sessions against one simulated console (session request, control channel, probe and
// stream on one address), PS5 and PS4: the PIN exchange, session id and feature requests, the
// probe, the stream, a key-frame request, standby, and the console's own end in either order;
// stops at the stream's waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "console_link/core/session/lib_init.h"
#include "console_link/core/session/senkusha.h"
#include "console_link/core/session/session.h"
#include "console_link/tests/rp_constants_fixture.h"
#include "console_link/tests/session_harness.h"
#include "testing/console_sim/ctrl_messages.h"
#include "testing/console_sim/fault_hooks.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/simulated_console.h"
#include "testing/console_sim/stream_message.h"
#include "testing/console_sim/video_generator.h"

namespace {

using namespace std::chrono_literals;
using core::QuitReason;
using core::SessionEventType;
using test_support::SessionHarness;

constexpr const char* kPin = "24681357";
// Must differ from kPin: the test tells the refused entry from the accepted one by its text, and
// searches the log for both.
constexpr const char* kWrongPin = "97531864";

// Short probe waits: the simulated console answers at once.
void quickProbe(core::Senkusha* senkusha) {
  senkusha->connect_timeout_ms = 5000;
  senkusha->message_timeout_ms = 3000;
  senkusha->ping_timeout_ms = 1000;
}

// Each start() replaces the console and the session, so one test can run several cases on the same
// address. Members are destroyed in reverse order: the harness, whose destructor stops and joins
// the session, goes before the console, and the console before the loop and recorder it was built
// with.
class SessionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(core::lib_init(), core::ErrorCode::Success);
    std::string error;
    ASSERT_TRUE(sim::readRpConstantsFile(constants.path(), &consoleConstants, &error)) << error;
  }

  sim::SimulatedConsoleConfig config(int32_t target) {
    sim::SimulatedConsoleConfig c;
    c.session.target = target;
    c.session.control.requestPin = true;
    c.session.control.pin = kPin;
    // Pairs with start(), which enters kWrongPin first. With one refusal the session asks twice,
    // with pin_incorrect 0 and then 1.
    c.session.control.refusePins = 1;
    c.stream.profiles = {*sim::loadVideoFixture(CORVEL_SOURCE_DIR, "h264_160x90_bt601.h264")};
    return c;
  }

  // Starts the console and a session against it that answers each PIN request (the wrong PIN
  // first) from inside the callback.
  void start(const sim::SimulatedConsoleConfig& c,
             const std::function<void(sim::SimulatedConsole&)>& prepareConsole = nullptr) {
    // The old session is stopped and joined here while its console still exists.
    harness.reset();
    // Reset first, because assigning the new console directly would construct it while the old one
    // still existed on the same address.
    console.reset();
    console = std::make_unique<sim::SimulatedConsole>(loop, recorder, address.text(), consoleConstants, c);
    // Runs before there is a session, so a fault set here already applies to the first datagram.
    if (prepareConsole) prepareConsole(*console);
    harness = std::make_unique<SessionHarness>();
    core::SessionConnectInfo info = SessionHarness::connectInfo(c.session.isPs5());
    // Replaces the harness's default keys with the ones the console is configured with; this must
    // happen before init() receives the info.
    std::memcpy(info.regist_key, c.session.registKey.data(), 16);
    std::memcpy(info.rp_key, c.session.rpKey.data(), 16);
    ASSERT_EQ(harness->init(info, address.text()), core::ErrorCode::Success);
    // The target and the waits are set between init() and start(), before the session begins to
    // run.
    harness->session->target = c.session.target;
    harness->session->timeouts.senkusha_configure = quickProbe;
    pinsGiven = 0;
    // The harness calls this after recording the event and without holding its own mutex. Events
    // other than a PIN request need no answer.
    harness->onEventDo([this](core::Session* session, const core::SessionEvent* event) {
      if (event->type != SessionEventType::LoginPinRequest) return;
      // The count before the increment decides: 0 gives kWrongPin, and 1 or more gives kPin. It is
      // reset for each start(), so every session begins with the wrong PIN.
      const std::string pin = pinsGiven++ == 0 ? kWrongPin : kPin;
      core::session_set_login_pin(session, reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
    });
    ASSERT_EQ(harness->start(), core::ErrorCode::Success);
  }

  test_support::SyntheticRpConstants constants;
  sim::RpConstants consoleConstants;
  sim::LoopbackAddress address;
  sim::PollLoop loop;
  sim::Recorder recorder;
  std::unique_ptr<sim::SimulatedConsole> console;
  std::unique_ptr<SessionHarness> harness;
  std::atomic<int> pinsGiven{0};
};

TEST_F(SessionEndToEnd, WholeSessions) {
  struct Case {
    const char* name;
    int32_t target;
    // Either order must lead to the same quit reason and text.
    sim::QuitScript::Order order;
    bool quitOnStandby;
  };
  for (const Case& c :
       {Case{"PS5", core::kTargetPs5V1, sim::QuitScript::Order::DisconnectThenClose, true},
        Case{"PS4 10.0", core::kTargetPs4V10, sim::QuitScript::Order::CloseThenDisconnect, false},
        Case{"PS4 8.0", core::kTargetPs4V8, sim::QuitScript::Order::DisconnectThenClose, false}}) {
    sim::SimulatedConsoleConfig cfg = config(c.target);
    cfg.quit.order = c.order;
    cfg.quit.onStandby = c.quitOnStandby;
    start(cfg);
    ASSERT_TRUE(harness->waitEvent(SessionEventType::Connected, 60s)) << c.name << "\n"
                                                                      << harness->logs.dump();

    // The PIN exchange: asked, refused, asked again; each PIN as entered.
    const auto pins = console->control().clientMessages(sim::ctrl::kLoginPin);
    // Exactly two, counted per case because start() builds a new console. ASSERT, since both
    // entries are indexed next.
    ASSERT_EQ(pins.size(), 2u) << c.name;
    EXPECT_EQ(std::string(pins[0].payload.begin(), pins[0].payload.end()), kWrongPin);
    EXPECT_EQ(std::string(pins[1].payload.begin(), pins[1].payload.end()), kPin);
    // The console reads its control connection on its own time: wait for the last feature request.
    EXPECT_TRUE(console->control().waitFor(
        [&] { return console->control().clientMessages(sim::ctrl::kFeaturesDone).size() == 1; }, 20s))
        << c.name;
    for (const auto& m : console->control().clientMessages()) EXPECT_EQ(m.problem, "") << c.name;
    EXPECT_TRUE(harness->logs.contains("Senkusha completed successfully")) << c.name;
    EXPECT_FALSE(console->stream().bigs().empty());
    EXPECT_TRUE(console->stream().bigs().at(0).problems.empty()) << c.name;

    // One key-frame request per call.
    EXPECT_EQ(core::session_request_idr(harness->session.get()), core::ErrorCode::Success);
    ASSERT_TRUE(console->stream().waitFor(
        [&] { return console->stream().clientMessages(sim::stream::kIdrRequest).size() == 1; }, 20s))
        << c.name;

    // Standby goes out at once; the console ends the session by itself or when told to.
    EXPECT_EQ(core::session_goto_bed(harness->session.get()), core::ErrorCode::Success);
    ASSERT_TRUE(console->control().waitFor([&] { return console->standbyReceived() == 1; }, 20s)) << c.name;
    // Called only after the standby has arrived, so the console cannot end the session with that
    // message still unread. When quitOnStandby is set the console ends by itself, and a second
    // quit is not asked for.
    if (!c.quitOnStandby) console->quit();
    ASSERT_TRUE(harness->waitQuit(60s)) << c.name << "\n" << harness->logs.dump();
    // quit() also fails the test when Quit is not the only such event or not the last one.
    const auto quit = harness->quit();
    EXPECT_EQ(quit.reason, QuitReason::StreamConnectionRemoteShutdown) << c.name << "\n"
                                                                       << harness->logs.dump();
    EXPECT_EQ(quit.text, std::optional<std::string>("Server shutting down")) << c.name;
    std::vector<uint8_t> incorrect;
    for (const auto& e : harness->events()) {
      if (e.type == SessionEventType::LoginPinRequest) incorrect.push_back(e.pin_incorrect);
    }
    EXPECT_EQ(incorrect, (std::vector<uint8_t>{0, 1})) << c.name;

    // No secret in any line.
    harness->finish();
    const auto& s = *harness->session;
    // These searches return the offending line, so comparing with an empty string prints it on
    // failure.
    EXPECT_EQ(harness->logs.lineWithText(kPin), "") << c.name;
    EXPECT_EQ(harness->logs.lineWithText(kWrongPin), "") << c.name;
    // config() sets no session id, so the console's default is the one in use.
    EXPECT_EQ(harness->logs.lineWithText(sim::kDefaultSessionId), "") << c.name;
    EXPECT_EQ(harness->logs.lineWithSecret(cfg.session.registKey), "") << c.name;
    EXPECT_EQ(harness->logs.lineWithSecret(cfg.session.rpKey), "") << c.name;
    EXPECT_EQ(harness->logs.lineWithSecret(std::span<const uint8_t>(s.handshake_key, 16)), "") << c.name;
  }
}

// Each case holds the session at one wait, stops it there and checks that the stop, not the wait's
// own time-out, ended it.
TEST_F(SessionEndToEnd, StopsAtTheStreamsWaits) {
  struct Case {
    const char* name;
    std::function<void(sim::SimulatedConsoleConfig&)> adjust;
    std::function<bool()> reached;  // the session waits where the case wants it
    const char* timeoutLine;
  };
  // Built before the first start(), while harness and console are still null. The lambdas reach
  // them through the fixture when called, so they see the current case's objects. An empty answer
  // leaves the client's BIG unanswered; a lone bang moves the session one step further.
  const std::vector<Case> cases = {
      {"Takion connect", [](sim::SimulatedConsoleConfig&) {},
       [&] { return harness->logs.contains("Senkusha completed successfully"); },
       "StreamConnection Takion connect failed"},
      {"BANG", [](sim::SimulatedConsoleConfig& c) { c.stream.answer = {}; },
       [&] { return !console->stream().bigs().empty(); }, "StreamConnection bang receive timeout"},
      {"stream info", [](sim::SimulatedConsoleConfig& c) { c.stream.answer = {sim::bang()}; },
       [&] { return !console->stream().bangs().empty(); }, "StreamConnection streaminfo receive timeout"},
      {"heartbeat loop", [](sim::SimulatedConsoleConfig&) {},
       [&] {
         // Checking the last event also rules out a session that connected and has already quit.
         return !harness->events().empty() && harness->events().back().type == SessionEventType::Connected;
       },
       "StreamConnection run failed"},
  };
  for (const Case& c : cases) {
    sim::SimulatedConsoleConfig cfg = config(core::kTargetPs5V1);
    // No PIN exchange here, so the hook in start() has nothing to answer.
    cfg.session.control.requestPin = false;
    c.adjust(cfg);
    start(cfg, [&](sim::SimulatedConsole& simulated) {
      // The console's stream port takes nothing: the Takion handshake never completes.
      if (std::string(c.name) == "Takion connect") {
        simulated.stream().peer().faults().alwaysOnReceive({sim::FaultKind::Drop});
      }
    });
    bool reached = false;
    // Up to 3000 sleeps of 10 ms, about 30 s. Polled because the conditions come from the log, the
    // console and the events, which share no single wait.
    for (int i = 0; i < 3000 && !reached; i++) {
      reached = c.reached();
      if (!reached) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(reached) << c.name << "\n" << harness->logs.dump();
    core::session_stop(harness->session.get());
    ASSERT_TRUE(harness->waitQuit(60s)) << c.name;
    EXPECT_EQ(harness->quit().reason, QuitReason::Stopped) << c.name << "\n" << harness->logs.dump();
    // waitQuit alone would also accept a wait that ran out within 60 s; the missing line shows
    // that it did not.
    EXPECT_FALSE(harness->logs.contains(c.timeoutLine)) << c.name;
  }
}

}  // namespace
