// The control channel against the simulated console's session request and control roles: the
// connect request per target and codec, the server type and prohibit answers, the framing and
// counters of both directions, every console message with its log lines, the feature requests,
// the login-PIN exchange, standby, stops at the control channel's waits, callbacks that call
// back into the session, and what the log never shows.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console_link/core/session/lib_init.h"
#include "console_link/core/session/senkusha.h"
#include "console_link/core/session/session.h"
#include "console_link/tests/rp_constants_fixture.h"
#include "console_link/tests/session_harness.h"
#include "testing/console_sim/console_tcp_port.h"
#include "testing/console_sim/ctrl_messages.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/session_server.h"

namespace {

using namespace std::chrono_literals;
using core::QuitReason;
using core::SessionEventType;
using test_support::SessionHarness;
namespace ctrl = sim::ctrl;

// The probe that follows the control startup waits (almost) forever on a silent UDP 9297, so the
// session stays with its control channel until the test stops it.
void holdingProbe(core::Senkusha* senkusha) {
  senkusha->connect_timeout_ms = 120000;
  senkusha->takion_handshake_timeout_ms = 120000;
}

// A bound UDP socket that never answers (the probe's datagrams are not refused).
class SilentUdpPort {
 public:
  SilentUdpPort(const sim::LoopbackAddress& address, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = address.sockaddr(port);
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  }
  ~SilentUdpPort() { close(fd_); }

 private:
  int fd_ = -1;
};

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Holds the simulator's loop thread, so the console reads, writes and times nothing, until
// resumed (at the latest when it goes).
class PausedLoop {
 public:
  explicit PausedLoop(sim::PollLoop& loop) {
    auto paused = std::make_shared<std::promise<void>>();
    std::future<void> pausedFuture = paused->get_future();
    loop.after(0ms, [paused, resumed = resumed_] {
      paused->set_value();
      resumed.wait();
    });
    pausedFuture.wait();
  }
  ~PausedLoop() { resume(); }
  PausedLoop(const PausedLoop&) = delete;
  PausedLoop& operator=(const PausedLoop&) = delete;

  void resume() {
    if (resumedSet_) return;
    resumedSet_ = true;
    resume_.set_value();
  }

 private:
  std::promise<void> resume_;
  std::shared_future<void> resumed_ = resume_.get_future().share();
  bool resumedSet_ = false;
};

// Writes into a connected TCP socket until its send buffer stays full (the peer reads nothing).
bool fillSendBuffer(int sock) {
  const int small = 4096;
  setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<uint8_t> junk(16384, 0x5a);
  int fullInARow = 0;
  for (int round = 0; round < 1000 && fullInARow < 3; round++) {
    bool wrote = false;
    while (send(sock, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) wrote = true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    fullInARow = wrote ? 0 : fullInARow + 1;
    std::this_thread::sleep_for(20ms);
  }
  return fullInARow >= 3;
}

class ControlChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(core::lib_init(), core::ErrorCode::Success);
    std::string error;
    ASSERT_TRUE(sim::readRpConstantsFile(constants.path(), &consoleConstants, &error)) << error;
  }

  // A console that runs `console`, and a session against it with the console's keys.
  void start(sim::SessionConsole console,
             const std::function<void(core::SessionConnectInfo&)>& adjust = nullptr) {
    harness.reset();
    server.reset();
    port.reset();
    port = std::make_unique<sim::ConsoleTcpPort>(loop, recorder, address.text());
    server = std::make_unique<sim::SessionServer>(loop, *port, consoleConstants, console);
    harness = std::make_unique<SessionHarness>();
    core::SessionConnectInfo info = SessionHarness::connectInfo(console.isPs5());
    std::memcpy(info.regist_key, console.registKey.data(), 16);
    std::memcpy(info.rp_key, console.rpKey.data(), 16);
    if (adjust) adjust(info);
    ASSERT_EQ(harness->init(info, address.text()), core::ErrorCode::Success);
    harness->session->target = console.target;
    harness->session->timeouts.ctrl_startup_ms = 120000;
    harness->session->timeouts.senkusha_configure = holdingProbe;
    if (prepare) prepare(harness->session.get());
    if (hook) harness->onEventDo(hook);
    ASSERT_EQ(harness->start(), core::ErrorCode::Success);
  }

  // Starts and waits until the control channel's connect was answered.
  void startConnected(sim::SessionConsole console,
                      const std::function<void(core::SessionConnectInfo&)>& adjust = nullptr) {
    start(std::move(console), adjust);
    ASSERT_TRUE(control().waitFor([&] { return control().connected(); }, 20s)) << harness->logs.dump();
    // The client's side of the exchange is done too.
    ASSERT_TRUE(waitFor([&] {
      for (const auto& line : harness->logs.lines()) {
        if (line.text == "Ctrl connected") return true;
      }
      return false;
    })) << harness->logs.dump();
  }

  sim::ControlConsole& control() { return server->control(); }

  // Reads the session's state under its state mutex, as its threads write it.
  template <typename F>
  auto underState(F read) {
    core::mutex_lock(&harness->session->state_mutex);
    auto value = read(*harness->session);
    core::mutex_unlock(&harness->session->state_mutex);
    return value;
  }
  std::string sessionId() {
    return underState([](const core::Session& s) { return std::string(s.session_id); });
  }

  std::vector<uint16_t> clientTypes() {
    std::vector<uint16_t> out;
    for (const auto& m : control().clientMessages()) out.push_back(m.type);
    return out;
  }
  bool waitClientCount(uint16_t type, size_t count) {
    return control().waitFor([&] { return control().clientMessages(type).size() >= count; }, 20s);
  }
  static bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; i++) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool waitLog(const std::string& line) {
    return waitFor([&] { return harness->logs.contains(line); });
  }
  // Stops the session and returns its quit event.
  test_support::RecordedEvent stopAndQuit() {
    core::session_stop(harness->session.get());
    EXPECT_TRUE(harness->waitQuit()) << harness->logs.dump();
    return harness->quit();
  }

  static sim::SessionConsole ps5() { return sim::SessionConsole{}; }
  static sim::SessionConsole ps4(int32_t target) {
    sim::SessionConsole console;
    console.target = target;
    return console;
  }
  static sim::SessionConsole withoutSessionId(sim::SessionConsole console) {
    console.control.sessionId.reset();
    return console;
  }

  // Changes the session after init, before its thread starts (waits shortened, a probe that fails).
  std::function<void(core::Session*)> prepare;
  // Runs inside the event callback of the sessions started from then on.
  SessionHarness::EventHook hook;

  test_support::SyntheticRpConstants constants;
  sim::RpConstants consoleConstants;  // the same file, read by the console's own code
  sim::LoopbackAddress address;
  SilentUdpPort probeSink{address, 9297};
  sim::PollLoop loop;
  sim::Recorder recorder;
  std::unique_ptr<sim::ConsoleTcpPort> port;
  std::unique_ptr<sim::SessionServer> server;
  std::unique_ptr<SessionHarness> harness;
};

TEST_F(ControlChannelTest, ConnectRequestAndFirstCounterPerTarget) {
  struct Case {
    sim::SessionConsole console;
    core::Codec codec;
    uint64_t firstCounter;
    const char* path;
  };
  sim::SessionConsole ps5Hevc = ps5();
  ps5Hevc.control.expectCodec = 1;
  sim::SessionConsole ps5Hdr = ps5();
  ps5Hdr.control.expectCodec = 2;
  sim::SessionConsole ps5Avc = ps5();
  ps5Avc.control.expectCodec = 0;
  for (const Case& c : {Case{ps5Hevc, core::Codec::H265, 5, "/sie/ps5/rp/sess/ctrl"},
                        Case{ps5Hdr, core::Codec::H265Hdr, 5, "/sie/ps5/rp/sess/ctrl"},
                        Case{ps5Avc, core::Codec::H264, 5, "/sie/ps5/rp/sess/ctrl"},
                        Case{ps4(1000), core::Codec::H264, 4, "/sie/ps4/rp/sess/ctrl"},
                        Case{ps4(900), core::Codec::H264, 3, "/sce/rp/session/ctrl"},
                        Case{ps4(800), core::Codec::H264, 3, "/sce/rp/session/ctrl"}}) {
    sim::SessionConsole console = c.console;
    console.control.serverType = 2;  // changes nothing
    console.control.expectHost = address.text();
    startConnected(console, [&](core::SessionConnectInfo& info) { info.video_profile.codec = c.codec; });
    ASSERT_TRUE(waitClientCount(ctrl::kFeaturesDone, 1)) << c.path;
    const auto connects = control().connectRequests();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].line.path, c.path);
    EXPECT_TRUE(connects[0].problems.empty()) << c.path << ": " << connects[0].problems.front();
    ASSERT_TRUE(connects[0].deviceId.has_value());
    EXPECT_EQ(std::memcmp(connects[0].deviceId->data(), harness->session->device_id, 32), 0);
    const auto messages = control().clientMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().counter, c.firstCounter) << c.path;
    for (const auto& m : messages) EXPECT_EQ(m.problem, "") << c.path << " " << ctrl::typeName(m.type);
    EXPECT_EQ(stopAndQuit().reason, QuitReason::Stopped);
  }
}

TEST_F(ControlChannelTest, FeatureRequestsByFlags) {
  struct Case {
    bool dualsense;
    bool keyboard;
    std::vector<uint16_t> types;
  };
  for (const Case& c :
       {Case{false, false, {ctrl::kToggleMicMute, ctrl::kToggleMicMute, ctrl::kFeaturesDone}},
        Case{true,
             false,
             {ctrl::kEnableDualSense, ctrl::kDualSenseFeatures, ctrl::kToggleMicMute, ctrl::kToggleMicMute,
              ctrl::kFeaturesDone}},
        Case{true,
             true,
             {ctrl::kEnableDualSense, ctrl::kDualSenseFeatures, ctrl::kEnableKeyboard, ctrl::kKeyboardOn,
              ctrl::kToggleMicMute, ctrl::kToggleMicMute, ctrl::kFeaturesDone}}}) {
    startConnected(ps5(), [&](core::SessionConnectInfo& info) {
      info.enable_dualsense = c.dualsense;
      info.enable_keyboard = c.keyboard;
    });
    ASSERT_TRUE(waitClientCount(ctrl::kFeaturesDone, 1));
    EXPECT_EQ(clientTypes(), c.types);
    for (const auto& m : control().clientMessages()) EXPECT_EQ(m.problem, "") << ctrl::typeName(m.type);
    EXPECT_TRUE(harness->logs.contains("Ctrl received valid Session Id: 30 characters"));
    EXPECT_EQ(sessionId(), sim::kDefaultSessionId);
    stopAndQuit();
  }
}

TEST_F(ControlChannelTest, ServerTypeAndProhibit) {
  struct Case {
    const char* name;
    std::optional<uint8_t> serverType;
    bool downgrade;
    core::ConnectVideoProfile requested;
    core::ConnectVideoProfile expected;
    const char* line;
  };
  const core::ConnectVideoProfile p1080at60{1920, 1080, 60, 15000, core::Codec::H265};
  const core::ConnectVideoProfile p1080at50{1920, 1080, 50, 15000, core::Codec::H264};
  const std::vector<Case> cases = {
      {"type 0 lowers 1080p at 60",
       0,
       true,
       p1080at60,
       {1280, 720, 60, 10000, core::Codec::H264},
       "1080p was selected but server would not support it. Downgrading."},
      {"type 0 lowers 1080p at 50 to 30",
       0,
       true,
       p1080at50,
       {1280, 720, 30, 10000, core::Codec::H264},
       "Ctrl got Server Type: 0"},
      {"type 0 without auto-downgrade keeps 1080p",
       0,
       false,
       p1080at60,
       {1920, 1080, 60, 15000, core::Codec::H264},
       "A codec other than H264 was selected but server would not support it. Downgrading."},
      {"type 1 lowers the codec only",
       1,
       true,
       p1080at60,
       {1920, 1080, 60, 15000, core::Codec::H264},
       "Ctrl got Server Type: 1"},
      {"type 2 changes nothing", 2, true, p1080at60, p1080at60, "Ctrl got Server Type: 2"},
      {"no server type", std::nullopt, true, p1080at60, p1080at60, "No valid Server Type in ctrl response"},
  };
  for (const Case& c : cases) {
    sim::SessionConsole console = ps5();
    console.control.serverType = c.serverType;
    startConnected(console, [&](core::SessionConnectInfo& info) {
      info.video_profile = c.requested;
      info.video_profile_auto_downgrade = c.downgrade;
    });
    ASSERT_TRUE(waitClientCount(ctrl::kFeaturesDone, 1)) << c.name;
    const core::ConnectVideoProfile got =
        underState([](const core::Session& s) { return s.connect_video_profile; });
    EXPECT_EQ(got.width, c.expected.width) << c.name;
    EXPECT_EQ(got.height, c.expected.height) << c.name;
    EXPECT_EQ(got.max_fps, c.expected.max_fps) << c.name;
    EXPECT_EQ(got.bitrate, c.expected.bitrate) << c.name;
    EXPECT_EQ(got.codec, c.expected.codec) << c.name;
    EXPECT_TRUE(harness->logs.contains(c.line)) << c.name << "\n" << harness->logs.dump();
    // The console's first message decrypts whether or not a server type used a counter value.
    for (const auto& m : control().clientMessages()) EXPECT_EQ(m.problem, "") << c.name;
    EXPECT_TRUE(harness->contentBlocked().empty()) << c.name;
    stopAndQuit();
  }

  sim::SessionConsole prohibited = ps5();
  prohibited.control.prohibit = 1;
  startConnected(prohibited);
  ASSERT_TRUE(waitClientCount(ctrl::kFeaturesDone, 1));
  EXPECT_EQ(harness->contentBlocked(), std::vector<bool>{true});
  stopAndQuit();
}

TEST_F(ControlChannelTest, ConsoleMessagesAndTheirLines) {
  startConnected(ps5());
  ASSERT_TRUE(waitClientCount(ctrl::kFeaturesDone, 1));

  // Two messages in one segment, handled in order.
  const ctrl::Message joined[] = {ctrl::keyboardOpened("hello"), ctrl::keyboardClosed()};
  ASSERT_TRUE(control().sendJoined(joined));
  ASSERT_TRUE(harness->waitEvent(SessionEventType::KeyboardRemoteClose));
  // One message over two segments.
  ASSERT_TRUE(control().sendSplit(ctrl::keyboardTextChanged("split text"), 12));
  // A message without payload uses no counter value: the next one still decrypts.
  ASSERT_TRUE(control().send(ctrl::raw(ctrl::kKeyboardClosed, {})));
  // A text longer than announced is cut to what the payload holds.
  ASSERT_TRUE(control().send(ctrl::keyboardOpened("abc", 1000)));
  // Too short: logged with its size.
  ASSERT_TRUE(control().send(ctrl::keyboardOpened("", std::nullopt, 31)));
  // A keyboard open with no text: the event has none.
  ASSERT_TRUE(control().send(ctrl::keyboardOpened("")));
  ASSERT_TRUE(control().send(ctrl::heartbeatRequest()));
  ASSERT_TRUE(control().send(ctrl::loginResult(1)));
  ASSERT_TRUE(control().send(ctrl::loginResult(7)));
  ASSERT_TRUE(control().send(ctrl::raw(0x0777, {1, 2, 3})));
  ASSERT_TRUE(control().send(ctrl::streamSwitchAck()));
  ASSERT_TRUE(control().send(ctrl::streamSwitchAck()));
  ASSERT_TRUE(waitClientCount(ctrl::kHeartbeatReply, 1));
  ASSERT_TRUE(waitLog("Received an extra stream connection switch ACK, ignoring..."));

  std::vector<std::pair<SessionEventType, std::optional<std::string>>> keyboard;
  for (const auto& e : harness->events()) {
    if (e.type >= SessionEventType::KeyboardOpen && e.type <= SessionEventType::KeyboardRemoteClose) {
      keyboard.emplace_back(e.type, e.text);
    }
  }
  const std::vector<std::pair<SessionEventType, std::optional<std::string>>> expected = {
      {SessionEventType::KeyboardOpen, "hello"},
      {SessionEventType::KeyboardRemoteClose, std::nullopt},
      {SessionEventType::KeyboardTextChange, "split text"},
      {SessionEventType::KeyboardRemoteClose, std::nullopt},
      {SessionEventType::KeyboardOpen, "abc"},
      {SessionEventType::KeyboardOpen, std::nullopt},
  };
  EXPECT_EQ(keyboard, expected);
  for (const char* line :
       {"Ctrl received invalid message keyboard open with payload size 31 while expected size is at least 32",
        "Ctrl received Heartbeat, sending reply", "Ctrl received Login message: PIN incorrect",
        "Ctrl Login PIN incorrect message, but PIN was not requested",
        "Ctrl received Login message with state: 0x7", "Ctrl received message of unknown type 0x777",
        "CTRL RECEIVED"}) {
    EXPECT_TRUE(harness->logs.contains(line)) << line;
  }
  EXPECT_TRUE(underState([](const core::Session& s) { return s.stream_switch_acked; }));
  EXPECT_EQ(stopAndQuit().reason, QuitReason::Stopped);
  EXPECT_TRUE(harness->logs.contains("Ctrl stopped"));
}

TEST_F(ControlChannelTest, DisplayAndContentNotices) {
  struct Case {
    const char* name;
    std::vector<ctrl::Message> messages;
    std::vector<bool> calls;
  };
  const std::vector<Case> cases = {
      {"content notice before the display is armed", {ctrl::contentBlocked(0, 0)}, {}},
      {"armed, then blocked, then displayable again",
       {ctrl::displayState(1), ctrl::contentBlocked(0, 0), ctrl::contentBlocked(0, 0),
        ctrl::contentBlocked(1, 0xff), ctrl::displayState(0)},
       {true, false}},
      {"displayable while blocked changes nothing",
       {ctrl::displayState(1), ctrl::contentBlocked(0, 0), ctrl::displayState(0)},
       {true}},
      {"armed and displayable",
       {ctrl::displayState(1), ctrl::displayState(0), ctrl::displayState(0)},
       {false, false}},
      {"the unblocking pair alone", {ctrl::displayState(1), ctrl::contentBlocked(1, 0xff)}, {}},
  };
  for (const Case& c : cases) {
    startConnected(ps5());
    ASSERT_TRUE(waitClientCount(ctrl::kFeaturesDone, 1));
    for (const auto& m : c.messages) ASSERT_TRUE(control().send(m));
    // A heartbeat last: once its reply is in, every notice before it has been handled.
    ASSERT_TRUE(control().send(ctrl::heartbeatRequest()));
    ASSERT_TRUE(waitClientCount(ctrl::kHeartbeatReply, 1));
    EXPECT_EQ(harness->contentBlocked(), c.calls) << c.name;
    stopAndQuit();
  }
}

TEST_F(ControlChannelTest, SessionIdCases) {
  struct Case {
    const char* name;
    ctrl::Message message;
    bool accepted;
    const char* line;
  };
  const std::string id30 = "a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5";
  const std::vector<Case> cases = {
      {"30 letters and digits", ctrl::sessionId(id30), true, "Ctrl received valid Session Id: 30 characters"},
      {"24 payload bytes", ctrl::sessionId(id30.substr(0, 23)), false, "Received Session Id is too short"},
      {"a dash", ctrl::sessionId("a1B2c3D4e5F6g7H8i9J0k1L2-3N4o5"), false,
       "Ctrl received Session Id contains invalid characters"},
      {"79 characters", ctrl::sessionId(std::string(79, 'x')), false, "Received Session Id is too long"},
      {"78 characters", ctrl::sessionId(std::string(78, 'y')), true,
       "Ctrl received valid Session Id: 78 characters"},
      {"one byte", ctrl::raw(ctrl::kSessionId, {'J'}), false, "Invalid Session Id \"J\" received"},
      {"another first byte", ctrl::raw(ctrl::kSessionId, bytes("K" + id30)), true,
       "Received presumably invalid Session Id: 31 bytes"},
  };
  for (const Case& c : cases) {
    startConnected(withoutSessionId(ps5()));
    ASSERT_TRUE(control().send(c.message));
    ASSERT_TRUE(waitClientCount(ctrl::kFeaturesDone, 1)) << c.name;
    EXPECT_TRUE(harness->logs.contains(c.line)) << c.name << "\n" << harness->logs.dump();
    const std::string stored = sessionId();
    if (c.accepted) {
      EXPECT_EQ(stored, std::string(c.message.payload.begin() + 1, c.message.payload.end())) << c.name;
    } else {
      EXPECT_TRUE(harness->logs.contains("Ctrl set fallback session Id of")) << c.name;
      EXPECT_GE(stored.size(), 65u) << c.name;
      EXPECT_LE(stored.size(), 79u) << c.name;
    }
    // The id, whichever it is, never reaches the log.
    EXPECT_EQ(harness->logs.lineWithText(stored), "") << c.name;
    EXPECT_EQ(harness->logs.lineWithText(id30), "") << c.name;
    stopAndQuit();
  }

  // After a fallback id, a valid one is "another" id and asks for the features again.
  startConnected(withoutSessionId(ps5()));
  ASSERT_TRUE(control().send(ctrl::sessionId("short")));
  ASSERT_TRUE(waitClientCount(ctrl::kFeaturesDone, 1));
  ASSERT_TRUE(control().send(ctrl::sessionId(id30)));
  ASSERT_TRUE(waitClientCount(ctrl::kFeaturesDone, 2));
  EXPECT_TRUE(harness->logs.contains("Received another Session Id Message"));
  EXPECT_NE(sessionId(), id30);
  stopAndQuit();
}

TEST_F(ControlChannelTest, MissingSessionIdGetsAFallbackFromTheSessionThread) {
  prepare = [](core::Session* session) { session->timeouts.ctrl_startup_ms = 300; };
  start(withoutSessionId(ps5()));
  ASSERT_TRUE(waitClientCount(ctrl::kFeaturesDone, 1)) << harness->logs.dump();
  EXPECT_TRUE(harness->logs.contains("Ctrl did not receive session id"));
  EXPECT_TRUE(harness->logs.contains("Ctrl set fallback session Id of"));
  EXPECT_TRUE(waitLog("Starting Senkusha"));
  EXPECT_EQ(stopAndQuit().reason, QuitReason::Stopped);
}

TEST_F(ControlChannelTest, FailuresThatEndTheChannel) {
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;           // sent as it is, when not empty
    std::vector<ctrl::Message> joined;  // else sent in one segment
    const char* line;
  };
  const std::vector<Case> cases = {
      {"a header announcing 600 bytes",
       ctrl::header(600, ctrl::kKeyboardOpened),
       {},
       "Ctrl buffer overflow!"},
      {"a size near 2^32", ctrl::header(0xfffffff8u, ctrl::kKeyboardOpened), {}, "Ctrl buffer overflow!"},
      {"a PIN request after the session id",
       {},
       {ctrl::sessionId(sim::kDefaultSessionId), ctrl::loginPinRequest()},
       "Ctrl received Login PIN request"},
  };
  // A probe that gives up soon, for a session thread that got past the session id first.
  prepare = [](core::Session* session) {
    session->timeouts.senkusha_configure = [](core::Senkusha* senkusha) {
      senkusha->connect_timeout_ms = 300;
      senkusha->takion_handshake_timeout_ms = 300;
    };
  };
  for (const Case& c : cases) {
    startConnected(withoutSessionId(ps5()));
    if (!c.raw.empty()) {
      ASSERT_TRUE(control().sendRaw(c.raw));
    } else {
      ASSERT_TRUE(control().sendJoined(c.joined));
    }
    ASSERT_TRUE(harness->waitQuit()) << c.name << "\n" << harness->logs.dump();
    EXPECT_EQ(harness->quit().reason, QuitReason::CtrlUnknown) << c.name << "\n" << harness->logs.dump();
    EXPECT_TRUE(harness->logs.contains(c.line)) << c.name;
  }
}

TEST_F(ControlChannelTest, ConsoleClosingTheConnectionEndsOnlyTheChannel) {
  startConnected(withoutSessionId(ps5()));
  control().close();
  // Without a failure the session thread still waits for its startup; a stop ends it.
  ASSERT_TRUE(control().waitFor([&] { return !control().connectionOpen(); }, 20s));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(underState([](const core::Session& s) { return s.ctrl_failed; }));
  EXPECT_EQ(stopAndQuit().reason, QuitReason::Stopped);
}

TEST_F(ControlChannelTest, LoginPinExchange) {
  sim::SessionConsole console = ps5();
  console.control.requestPin = true;
  console.control.pin = "24681357";
  console.control.refusePins = 1;
  int requests = 0;
  hook = [&](core::Session* session, const core::SessionEvent* event) {
    if (event->type != SessionEventType::LoginPinRequest) return;
    // The wrong PIN first, then the right one; answered inside the callback as the bridge does.
    const std::string pin = requests++ == 0 ? "97531864" : "24681357";
    core::session_set_login_pin(session, reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
  };
  start(console);
  ASSERT_TRUE(waitClientCount(ctrl::kFeaturesDone, 1)) << harness->logs.dump();
  std::vector<uint8_t> incorrect;
  for (const auto& e : harness->events()) {
    if (e.type == SessionEventType::LoginPinRequest) incorrect.push_back(e.pin_incorrect);
  }
  EXPECT_EQ(incorrect, (std::vector<uint8_t>{0, 1}));
  const auto pins = control().clientMessages(ctrl::kLoginPin);
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins[0].payload, bytes("97531864"));
  EXPECT_EQ(pins[1].payload, bytes("24681357"));
  for (const char* line :
       {"Ctrl requested Login PIN", "Login PIN was incorrect, requested again by Ctrl",
        "Session received entered Login PIN, forwarding to Ctrl",
        "Ctrl received entered Login PIN, sending to console", "Ctrl requesting PIN from Session again",
        "Ctrl received Login message: success"}) {
    EXPECT_TRUE(harness->logs.contains(line)) << line;
  }
  stopAndQuit();
  // Neither PIN, nor the keys, nor the session id in any line.
  EXPECT_EQ(harness->logs.lineWithText("97531864"), "");
  EXPECT_EQ(harness->logs.lineWithText("24681357"), "");
  EXPECT_EQ(harness->logs.lineWithText(sim::kDefaultSessionId), "");
  EXPECT_EQ(harness->logs.lineWithSecret(console.registKey), "");
  EXPECT_EQ(harness->logs.lineWithSecret(console.rpKey), "");
  EXPECT_EQ(harness->logs.lineWithSecret(harness->session->handshake_key), "");
}

TEST_F(ControlChannelTest, StandbyGoesOutAtOnce) {
  startConnected(ps5());
  ASSERT_TRUE(waitClientCount(ctrl::kFeaturesDone, 1));
  EXPECT_EQ(core::session_goto_bed(harness->session.get()), core::ErrorCode::Success);
  ASSERT_TRUE(waitClientCount(ctrl::kGotoBed, 1));
  const auto standby = control().clientMessages(ctrl::kGotoBed);
  EXPECT_TRUE(standby[0].payload.empty());
  EXPECT_EQ(standby[0].problem, "");
  stopAndQuit();
}

TEST_F(ControlChannelTest, AReplyIntoAFullSocketLeavesStandbyPrompt) {
  // The console stops reading and the client's socket is full when a message arrives that the
  // control thread answers: its send waits for room, and standby (which takes the mutex that a
  // stop and the PIN hand-over take too) must not wait behind it.
  struct Case {
    const char* name;
    bool idFirst;  // the console's session id comes at connect
    ctrl::Message trigger;
    const char* line;  // logged right before the reply goes out
  };
  const Case cases[] = {
      {"heartbeat reply", true, ctrl::heartbeatRequest(), "Ctrl received Heartbeat, sending reply"},
      {"feature requests after the session id", false, ctrl::sessionId(sim::kDefaultSessionId),
       "Ctrl received valid Session Id: 30 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startConnected(c.idFirst ? ps5() : withoutSessionId(ps5()));
    if (c.idFirst) {
      ASSERT_TRUE(waitClientCount(ctrl::kFeaturesDone, 1));
    }
    core::Ctrl& channel = harness->session->ctrl;
    core::mutex_lock(&channel.send_mutex);
    const int sock = channel.sock;
    core::mutex_unlock(&channel.send_mutex);

    // The control thread is held before it reads the message, while the console goes quiet and
    // the socket fills.
    core::mutex_lock(&channel.mutex);
    ASSERT_TRUE(control().send(c.trigger));
    pollfd arrived{sock, POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, 5000), 1);
    PausedLoop paused(loop);
    ASSERT_TRUE(fillSendBuffer(sock));
    core::mutex_unlock(&channel.mutex);

    ASSERT_TRUE(waitLog(c.line)) << harness->logs.dump();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(core::session_goto_bed(harness->session.get()), core::ErrorCode::Success);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 300ms) << "standby waited behind a send";
    paused.resume();
    stopAndQuit();
  }
}

TEST_F(ControlChannelTest, StopsAtTheControlChannelsWaits) {
  // While the control connect waits for its answer: a stop, as at every other point.
  sim::SessionConsole silent = ps5();
  silent.control.silentConnects = 1;
  prepare = [](core::Session* session) { session->ctrl.response_timeout_ms = 120000; };
  start(silent);
  prepare = nullptr;
  ASSERT_TRUE(control().waitFor([&] { return !control().connectRequests().empty(); }, 20s));
  EXPECT_EQ(stopAndQuit().reason, QuitReason::Stopped);
  EXPECT_TRUE(harness->logs.contains("Ctrl canceled while receiving ctrl request response"));
  EXPECT_FALSE(harness->logs.contains("Initial ctrl startup request timed out"));

  // While the session thread waits for the control startup.
  startConnected(withoutSessionId(ps5()));
  EXPECT_EQ(stopAndQuit().reason, QuitReason::Stopped);
  EXPECT_TRUE(harness->logs.contains("Ctrl requested to stop"));

  // While it waits for a PIN: none is sent.
  sim::SessionConsole pin = ps5();
  pin.control.requestPin = true;
  pin.control.pin = "1234";
  start(pin);
  ASSERT_TRUE(harness->waitEvent(SessionEventType::LoginPinRequest));
  EXPECT_EQ(stopAndQuit().reason, QuitReason::Stopped);
  EXPECT_EQ(control().pinsReceived(), 0u);

  // While the probe waits for its Takion.
  startConnected(ps5());
  ASSERT_TRUE(waitLog("Starting Senkusha"));
  EXPECT_EQ(stopAndQuit().reason, QuitReason::Stopped);
  EXPECT_FALSE(harness->logs.contains("Senkusha failed, but we still try to connect with fallback values"));
}

TEST_F(ControlChannelTest, StopWhileTheRequestConnects) {
  // A full listen backlog: the session request's connect is never answered.
  port = std::make_unique<sim::ConsoleTcpPort>(loop, recorder, address.text());
  port->setAccepting(false);
  SessionHarness session;
  ASSERT_EQ(session.init(SessionHarness::connectInfo(true), address.text()), core::ErrorCode::Success);
  session.session->timeouts.request_connect_ms = 120000;
  ASSERT_EQ(session.start(), core::ErrorCode::Success);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 2000; i++) {
      if (session.logs.contains("Trying to request session from")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  std::this_thread::sleep_for(100ms);
  core::session_stop(session.session.get());
  ASSERT_TRUE(session.waitQuit());
  EXPECT_EQ(session.quit().reason, QuitReason::Stopped);
  EXPECT_TRUE(session.logs.contains("Session stopped while connecting for session request"));
  EXPECT_FALSE(session.logs.contains("Session request connect failed:"));
  port.reset();
}

TEST_F(ControlChannelTest, ARetriedConnectAfterASilentAnswer) {
  sim::SessionConsole console = ps5();
  console.control.silentConnects = 1;
  prepare = [](core::Session* session) { session->ctrl.response_timeout_ms = 300; };
  start(console);
  ASSERT_TRUE(waitClientCount(ctrl::kFeaturesDone, 1)) << harness->logs.dump();
  EXPECT_EQ(control().connectRequests().size(), 2u);
  EXPECT_TRUE(harness->logs.contains("Initial ctrl startup request timed out, resending ..."));
  stopAndQuit();
}

TEST_F(ControlChannelTest, CallbacksMayCallBackIntoTheSession) {
  // Every event answered with each call a bridge may make from inside it; the last one stops.
  sim::SessionConsole console = ps5();
  console.control.requestPin = true;
  console.control.pin = "1234";
  hook = [&](core::Session* session, const core::SessionEvent* event) {
    const std::string pin = "1234";
    core::session_set_login_pin(session, reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
    core::session_goto_bed(session);
    core::session_request_idr(session);
    if (event->type == SessionEventType::KeyboardRemoteClose) core::session_stop(session);
  };
  start(console);
  ASSERT_TRUE(waitClientCount(ctrl::kFeaturesDone, 1)) << harness->logs.dump();
  ASSERT_TRUE(control().send(ctrl::keyboardOpened("x")));
  ASSERT_TRUE(control().send(ctrl::keyboardClosed()));
  ASSERT_TRUE(harness->waitQuit()) << harness->logs.dump();
  EXPECT_EQ(harness->quit().reason, QuitReason::Stopped);
  EXPECT_GE(control().standbyCount(), 1u);
}

}  // namespace
