// The network probe against the console simulator's probe role on loopback (and across a veth link
// of a small MTU in namespaces of the test's own): round-trip time, the MTU searches each way, every
// unanswered wait, stops at each wait, and what the probe sends.
#include "console_link/core/session/senkusha.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console_link/core/session/lib_init.h"
#include "console_link/core/session/session.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/senkusha_responder.h"
#include "testing/test_support/veth_network.h"

namespace core {
namespace {

using namespace std::chrono_literals;
namespace stream = sim::stream;

// Outputs start from values no test produces, so an untouched output shows.
constexpr uint32_t kMtuUntouched = 7;
constexpr uint64_t kRttUntouched = 7;

struct Outcome {
  ErrorCode result = ErrorCode::Unknown;
  uint32_t mtu_in = kMtuUntouched;
  uint32_t mtu_out = kMtuUntouched;
  uint64_t rtt_us = kRttUntouched;
  std::chrono::steady_clock::duration took{};
};

// RTTs of the "received Pong" lines, in milliseconds.
std::vector<double> pongRtts(const sim::LogCapture& logs) {
  std::vector<double> out;
  for (const auto& line : logs.lines()) {
    double ms = 0;
    if (sscanf(line.text.c_str(), "Senkusha received Pong, RTT = %lf ms", &ms) == 1) out.push_back(ms);
  }
  return out;
}

// Whether the console received the probe's DISCONNECT; it may still be on its way when the run
// returns, so this waits a little for it.
bool hasDisconnect(const sim::SenkushaResponder& console) {
  const auto found = [&] {
    for (const auto& message : console.messages()) {
      if (message.decoded && message.decoded->disconnect) return true;
    }
    return false;
  };
  if (!console.waitFor(found, 300ms)) return false;
  for (const auto& message : console.messages()) {
    if (message.decoded && message.decoded->disconnect) {
      EXPECT_EQ(message.decoded->disconnect->reason, "Client Disconnecting");
      EXPECT_EQ(message.message.channel, 1);
    }
  }
  return true;
}

class SenkushaProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib_init(), ErrorCode::Success);
    log_init(&log, kLogAll, sim::LogCapture::callback, &logs);
    session->log = &log;
  }
  void TearDown() override {
    console.reset();
    if (addresses != nullptr) freeaddrinfo(addresses);
  }

  // The console at `host` (made by `make`, in the caller's namespace).
  void startConsole(const std::string& host, const sim::SenkushaConsole& setup) {
    console = std::make_unique<sim::SenkushaResponder>(loop, recorder, host, setup);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    ASSERT_EQ(getaddrinfo(host.c_str(), nullptr, &hints, &addresses), 0);
    session->hostaddrinfo_selected = addresses;
  }
  void start(const sim::SenkushaConsole& setup) { startConsole(address.text(), setup); }
  // A fresh console and log for the next case of a table.
  void restart(const sim::SenkushaConsole& setup) {
    console.reset();
    if (addresses != nullptr) freeaddrinfo(addresses);
    addresses = nullptr;
    logs.clear();
    start(setup);
  }

  // A probe with short waits (the ping's and the messages' can be raised for a test).
  void init() {
    ASSERT_EQ(senkusha_init(&senkusha, session->hostaddrinfo_selected, session->log), ErrorCode::Success);
    senkusha.connect_timeout_ms = 1500;
    senkusha.message_timeout_ms = 1500;
    senkusha.ping_timeout_ms = 500;
    senkusha.takion_handshake_timeout_ms = 400;
  }

  Outcome run(const int* handed_over = nullptr) {
    Outcome out;
    const auto began = std::chrono::steady_clock::now();
    out.result = senkusha_run(&senkusha, &out.mtu_in, &out.mtu_out, &out.rtt_us, handed_over);
    out.took = std::chrono::steady_clock::now() - began;
    senkusha_fini(&senkusha);
    return out;
  }

  Outcome initAndRun() {
    init();
    return run();
  }

  sim::LoopbackAddress address;
  sim::PollLoop loop;
  sim::Recorder recorder;
  std::unique_ptr<sim::SenkushaResponder> console;
  addrinfo* addresses = nullptr;
  std::unique_ptr<Session> session = std::make_unique<Session>();
  Senkusha senkusha{};
  Log log{};
  sim::LogCapture logs;
};

TEST_F(SenkushaProbe, PathOf1454BothWaysIsFoundAtOnceWithTheMeanOfTenPongs) {
  // Pongs 40 ms late make each MTU wait 200 ms, not the 5 ms floor a loaded machine can overrun
  // (the MTU request would then be sent again).
  sim::SenkushaConsole setup;
  setup.pongDelay = 40ms;
  start(setup);
  const Outcome out = initAndRun();
  ASSERT_EQ(out.result, ErrorCode::Success) << logs.dump();
  EXPECT_EQ(out.mtu_in, 1454u);
  EXPECT_EQ(out.mtu_out, 1454u);

  // One inbound request, answered at once.
  const auto requests = console->mtuRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].id, 1u);
  EXPECT_EQ(requests[0].mtu, 1454u);

  // Ten sound round-trip pings of 548 bytes with units 0..9, then one outbound ping of 1426.
  std::vector<sim::SenkushaPing> echo, out_pings;
  for (const auto& ping : console->pings())
    (ping.phase == sim::SenkushaPhase::Echo ? echo : out_pings).push_back(ping);
  ASSERT_EQ(echo.size(), 10u);
  for (size_t i = 0; i < echo.size(); i++) {
    EXPECT_EQ(echo[i].length, kSenkushaPingSize);
    EXPECT_EQ(echo[i].unitIndex, i);
    EXPECT_EQ(echo[i].problem, "") << i;
  }
  ASSERT_EQ(out_pings.size(), 1u);
  EXPECT_EQ(out_pings[0].length, 1426u);
  EXPECT_EQ(out_pings[0].problem, "");

  // The RTT is the integer mean of the ten round trips the log shows.
  const auto rtts = pongRtts(logs);
  ASSERT_EQ(rtts.size(), 10u);
  double sum = 0;
  for (double ms : rtts) sum += ms;
  EXPECT_NEAR(static_cast<double>(out.rtt_us) / 1000.0, sum / 10, 0.002);

  // Echo on and off, the console's id-1 command answered, the final command carries max.
  EXPECT_EQ(console->echoCommands(), (std::vector<bool>{true, false}));
  const auto client = console->clientMtuCommands();
  ASSERT_EQ(client.size(), 2u);
  EXPECT_EQ(client[0].id, 1u);
  EXPECT_EQ(client[0].mtu, 1454u);
  EXPECT_TRUE(client[0].initial);
  EXPECT_EQ(client[0].mtuIn, 1454u);
  EXPECT_EQ(client[1].id, 2u);
  EXPECT_EQ(client[1].mtu, 1454u);
  EXPECT_FALSE(client[1].initial);
  EXPECT_EQ(client[1].mtuIn, 1454u);

  // The probe's BIG and protocol request byte for byte, both on channel 1; DISCONNECT last.
  const auto messages = console->messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0].message.payload, (std::vector<uint8_t>{0x08, 0x1f, 0xfa, 0x01, 0x02, 0x08, 0x09}));
  EXPECT_EQ(messages[0].message.channel, 1);
  EXPECT_EQ(messages[1].message.payload,
            (std::vector<uint8_t>{0x08, 0x00, 0x12, 0x08, 0x08, 0x09, 0x12, 0x00, 0x1a, 0x00, 0x22, 0x00}));
  EXPECT_EQ(messages[1].message.channel, 1);
  EXPECT_TRUE(hasDisconnect(*console));
  for (const auto& message : messages) {
    if (message.decoded && message.decoded->senkusha) {
      EXPECT_EQ(message.message.channel, 8);
    }
  }
  EXPECT_TRUE(logs.contains("Senkusha closed takion"));
}

TEST_F(SenkushaProbe, AConsoleThatNeverAnswersMtuRequestsLeaves576AfterThirtyRequests) {
  sim::SenkushaConsole setup;
  setup.answerMtuRequests = false;
  start(setup);
  const Outcome out = initAndRun();
  ASSERT_EQ(out.result, ErrorCode::Success) << logs.dump();
  EXPECT_EQ(out.mtu_in, 576u);

  const std::vector<uint32_t> sizes = {1454, 1015, 795, 685, 630, 603, 589, 582, 579, 577};
  const auto requests = console->mtuRequests();
  ASSERT_EQ(requests.size(), 30u);
  for (size_t i = 0; i < requests.size(); i++) {
    EXPECT_EQ(requests[i].id, i + 1);
    EXPECT_EQ(requests[i].mtu, sizes[i / 3]) << i;
  }
  EXPECT_EQ(logs.count("Senkusha MTU 1454 timeout"), 3u);

  // 576 is a valid start for the outbound search: its first ping is 548 bytes.
  const auto client = console->clientMtuCommands();
  ASSERT_FALSE(client.empty());
  EXPECT_EQ(client[0].mtu, 576u);
  EXPECT_EQ(client[0].mtuIn, 576u);
  for (const auto& ping : console->pings()) {
    if (ping.phase != sim::SenkushaPhase::MtuOut) continue;
    EXPECT_EQ(ping.length, 548u);
    EXPECT_EQ(ping.problem, "");
    break;
  }
}

struct PathCase {
  size_t to_client;    // inbound path MTU, 0 for none
  size_t from_client;  // outbound path MTU
  uint32_t mtu_in;
  uint32_t mtu_out;
};

TEST_F(SenkushaProbe, PathMtusEachWayAreFoundExactly) {
  const PathCase cases[] = {{1200, 1000, 1200, 1000}, {0, 577, 1454, 577}, {600, 0, 600, 1453}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.to_client) + "/" + std::to_string(c.from_client));
    sim::SenkushaConsole setup;
    setup.takion.pathMtuToClient = c.to_client;
    setup.takion.pathMtuFromClient = c.from_client;
    // The MTU tests wait five round trips for each answer: on loopback that is the 5 ms floor,
    // shorter than a loaded machine may take to answer, so a size within the path would count
    // as lost. Pongs 40 ms late make the round trip 40 ms and the wait 200 ms.
    setup.pongDelay = 40ms;
    restart(setup);
    const Outcome out = initAndRun();
    ASSERT_EQ(out.result, ErrorCode::Success) << logs.dump();
    EXPECT_EQ(out.mtu_in, c.mtu_in);
    EXPECT_EQ(out.mtu_out, c.mtu_out);
    // Outbound pings are the tested size less 28 bytes; only those within the path arrive.
    for (const auto& ping : console->pings()) {
      if (ping.phase == sim::SenkushaPhase::MtuOut) {
        EXPECT_LE(ping.length + 28, c.from_client ? c.from_client : 1454);
      }
    }
  }
}

TEST_F(SenkushaProbe, AVethLinkOfSmallMtuRefusesLargerDatagramsBothWays) {
  std::string why;
  auto network = test_support::VethNetwork::create(1280, &why);
  if (!network) GTEST_SKIP() << why;
  // Pongs 40 ms late make each MTU wait 200 ms, not the 5 ms of a fast link, which a loaded
  // machine can overrun and so settle on a smaller MTU.
  sim::SenkushaConsole setup;
  setup.pongDelay = 40ms;
  network->inFar([&] { startConsole(network->farAddress(), setup); });
  Outcome out;
  network->inNear([&] { out = initAndRun(); });
  ASSERT_EQ(out.result, ErrorCode::Success) << logs.dump();
  EXPECT_EQ(out.mtu_in, 1280u);
  EXPECT_EQ(out.mtu_out, 1280u);
  // The kernel refused the larger pings at the sender.
  EXPECT_TRUE(logs.contains("Senkusha failed to send ping")) << logs.dump();
}

TEST_F(SenkushaProbe, TheMtuTestsWaitFiveRoundTripsBetween5And500Ms) {
  for (auto delay : {0ms, 150ms}) {
    SCOPED_TRACE(delay.count());
    sim::SenkushaConsole setup;
    setup.pongDelay = delay;
    restart(setup);
    init();
    senkusha.ping_timeout_ms = 1000;
    const Outcome out = run();
    ASSERT_EQ(out.result, ErrorCode::Success) << logs.dump();
    EXPECT_GE(out.rtt_us, static_cast<uint64_t>(std::chrono::microseconds(delay).count()));
    uint64_t t = out.rtt_us * 5 / 1000;
    t = std::clamp<uint64_t>(t, 5, 500);
    if (delay > 0ms) {
      EXPECT_EQ(t, 500u);
    }
    if (out.rtt_us < 1000) {
      EXPECT_EQ(t, 5u);
    }
    char line[128];
    snprintf(line, sizeof(line),
             "Senkusha starting MTU in test with min 576, max 1454, retries 3, timeout %llu ms",
             static_cast<unsigned long long>(t));
    EXPECT_TRUE(logs.contains(line)) << logs.dump();
    snprintf(line, sizeof(line),
             "Senkusha starting MTU out test with min 576, max 1454, retries 3, timeout %llu ms",
             static_cast<unsigned long long>(t));
    EXPECT_TRUE(logs.contains(line));
    for (double ms : pongRtts(logs)) EXPECT_GE(ms, static_cast<double>(delay.count()) - 0.001);
  }
}

TEST_F(SenkushaProbe, OnlyTheFifthPongAnsweredIsTheRoundTripAndNoneFailsTheProbe) {
  sim::SenkushaConsole setup;
  setup.pongFor = [](const sim::SenkushaPing& ping) {
    return ping.phase != sim::SenkushaPhase::Echo || ping.unitIndex == 4;
  };
  start(setup);
  Outcome out = initAndRun();
  ASSERT_EQ(out.result, ErrorCode::Success) << logs.dump();
  const auto rtts = pongRtts(logs);
  ASSERT_EQ(rtts.size(), 1u);
  EXPECT_NEAR(static_cast<double>(out.rtt_us) / 1000.0, rtts[0], 0.001);
  EXPECT_EQ(logs.count("Senkusha pong receive timeout"), 9u);
  EXPECT_EQ(logs.count("Senkusha failed to receive pong"), 9u);

  // No pong at all: the ping test fails, nothing is measured, the console is still told goodbye.
  setup.pongFor = [](const sim::SenkushaPing&) { return false; };
  restart(setup);
  out = initAndRun();
  EXPECT_EQ(out.result, ErrorCode::Unknown);
  EXPECT_TRUE(logs.contains("Senkusha Ping test did not receive a single Pong"));
  EXPECT_TRUE(logs.contains("Senkusha Ping Test failed"));
  EXPECT_EQ(out.rtt_us, kRttUntouched);
  EXPECT_EQ(out.mtu_in, kMtuUntouched);
  EXPECT_EQ(out.mtu_out, kMtuUntouched);
  EXPECT_EQ(console->echoCommands(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(console->mtuRequests().empty());
  EXPECT_TRUE(hasDisconnect(*console));
}

TEST_F(SenkushaProbe, MisshapenPongsAreReportedForWhatIsWrongWithThem) {
  struct Case {
    bool wrong_tag;
    size_t payload;
    const char* warning;
    const char* not_warning;
  };
  const Case cases[] = {
      {false, 7, "Senkusha received invalid Pong 0/0, size: 0x7", "Senkusha received Pong with invalid tag"},
      {true, 8, "Senkusha received Pong with invalid tag", "Senkusha received invalid Pong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    sim::SenkushaConsole setup;
    setup.wrongPongTag = c.wrong_tag;
    setup.pongPayloadSize = c.payload;
    restart(setup);
    const Outcome out = initAndRun();
    EXPECT_EQ(out.result, ErrorCode::Unknown);
    EXPECT_TRUE(logs.contains(c.warning)) << logs.dump();
    EXPECT_FALSE(logs.contains(c.not_warning));
    EXPECT_EQ(out.rtt_us, kRttUntouched);
  }
}

TEST_F(SenkushaProbe, AnInboundMtuOutsideTheRangeStopsTheOutboundTestBeforeAnySend) {
  init();
  uint32_t mtu_out = kMtuUntouched;
  mutex_lock(&senkusha.state_mutex);
  // No Takion exists: anything the test tried to send would fail loudly.
  EXPECT_EQ(senkusha_run_mtu_out_test(&senkusha, 1455, 5, &mtu_out), ErrorCode::InvalidData);
  EXPECT_EQ(senkusha_run_mtu_out_test(&senkusha, 575, 5, &mtu_out), ErrorCode::InvalidData);
  mutex_unlock(&senkusha.state_mutex);
  senkusha_fini(&senkusha);
  EXPECT_EQ(mtu_out, kMtuUntouched);
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

// One wait left unanswered: its lines, its result, what was measured before it.
struct SilentCase {
  const char* name;
  std::function<void(sim::SenkushaConsole&)> silence;
  std::vector<const char*> lines;
  ErrorCode result;
  bool after_bang;
  bool rtt, mtu_in;  // measured before the wait
};

std::vector<SilentCase> silentCases() {
  return {
      {"connect",
       [](sim::SenkushaConsole& c) { c.takion.answerInit = false; },
       {"Senkusha connect timeout", "Senkusha Takion connect failed"},
       ErrorCode::Timeout,
       false,
       false,
       false},
      {"protocol ack",
       [](sim::SenkushaConsole& c) { c.answerProtocolRequest = false; },
       {"Senkusha set takion version receive timeout", "Senkusha didn't receive protocol request ack"},
       ErrorCode::Timeout,
       false,
       false,
       false},
      {"bang",
       [](sim::SenkushaConsole& c) { c.answerBig = false; },
       {"Senkusha bang receive timeout", "Senkusha didn't receive bang"},
       ErrorCode::Timeout,
       false,
       false,
       false},
      {"echo on",
       [](sim::SenkushaConsole& c) { c.acknowledgeEchoOn = false; },
       {"Senkusha data ack for echo command receive timeout",
        "Senkusha failed to receive data ack for echo command",
        "Senkusha Ping Test failed because sending echo command (true) failed", "Senkusha Ping Test failed"},
       ErrorCode::Timeout,
       true,
       false,
       false},
      {"echo off",
       [](sim::SenkushaConsole& c) { c.acknowledgeEchoOff = false; },
       {"Senkusha data ack for echo command receive timeout",
        "Senkusha Ping Test failed because sending echo command (false) failed", "Senkusha Ping Test failed"},
       ErrorCode::Timeout,
       true,
       false,
       false},
      {"opening client MTU command",
       [](sim::SenkushaConsole& c) { c.answerOpeningClientMtu = false; },
       {"Senkusha Client MTU Command from server receive timeout", "Senkusha MTU out test failed"},
       ErrorCode::Timeout,
       true,
       true,
       true},
      {"final DATA_ACK",
       [](sim::SenkushaConsole& c) { c.acknowledgeFinalClientMtu = false; },
       {"Senkusha data ack for client MTU command receive timeout",
        "Senkusha failed to send client MTU command", "Senkusha MTU out test failed"},
       ErrorCode::Timeout,
       true,
       true,
       true},
  };
}

TEST_F(SenkushaProbe, EachUnansweredWaitEndsWithItsOwnLinesAndResult) {
  for (const auto& c : silentCases()) {
    SCOPED_TRACE(c.name);
    sim::SenkushaConsole setup;
    c.silence(setup);
    restart(setup);
    const Outcome out = initAndRun();
    EXPECT_EQ(out.result, c.result);
    for (const char* line : c.lines) EXPECT_TRUE(logs.contains(line)) << line << "\n" << logs.dump();
    EXPECT_TRUE(logs.contains("Senkusha closed takion"));
    EXPECT_EQ(hasDisconnect(*console), c.after_bang);
    EXPECT_EQ(out.rtt_us != kRttUntouched, c.rtt);
    EXPECT_EQ(out.mtu_in != kMtuUntouched, c.mtu_in);
    EXPECT_EQ(out.mtu_out, kMtuUntouched);
  }
}

// Stops the probe once `reached` holds for the console; the run must end at once with Canceled.
struct StopCase {
  const char* name;
  std::function<void(sim::SenkushaConsole&)> silence;
  std::function<bool(sim::SenkushaResponder&)> reached;
  bool after_bang;
};

TEST_F(SenkushaProbe, AStopEndsEachWaitAtOnceWithoutTimeoutLines) {
  const StopCase cases[] = {
      {"connect", [](sim::SenkushaConsole& c) { c.takion.answerInit = false; },
       [](sim::SenkushaResponder& r) { return !r.peer().inits().empty(); }, false},
      {"protocol ack", [](sim::SenkushaConsole& c) { c.answerProtocolRequest = false; },
       [](sim::SenkushaResponder& r) { return !r.messages().empty(); }, false},
      {"bang", [](sim::SenkushaConsole& c) { c.answerBig = false; },
       [](sim::SenkushaResponder& r) { return r.messages().size() >= 2; }, false},
      {"echo DATA_ACK", [](sim::SenkushaConsole& c) { c.acknowledgeEchoOn = false; },
       [](sim::SenkushaResponder& r) { return !r.echoCommands().empty(); }, true},
      {"pong", [](sim::SenkushaConsole& c) { c.pongFor = [](const sim::SenkushaPing&) { return false; }; },
       [](sim::SenkushaResponder& r) { return !r.pings().empty(); }, true},
      {"MTU answer",
       [](sim::SenkushaConsole& c) {
         c.answerMtuRequests = false;
         c.pongDelay = 120ms;  // a long round trip: each MTU wait lasts 500 ms
       },
       [](sim::SenkushaResponder& r) { return !r.mtuRequests().empty(); }, true},
      // The cases that pass the MTU tests answer pongs 40 ms late: each MTU wait is then 200 ms,
      // not the 5 ms of loopback, which a loaded machine can overrun into a "timeout" line.
      {"opening client MTU command",
       [](sim::SenkushaConsole& c) {
         c.answerOpeningClientMtu = false;
         c.pongDelay = 40ms;
       },
       [](sim::SenkushaResponder& r) { return !r.clientMtuCommands().empty(); }, true},
      {"outbound pong",
       [](sim::SenkushaConsole& c) {
         c.pongFor = [](const sim::SenkushaPing& p) { return p.phase == sim::SenkushaPhase::Echo; };
         c.pongDelay = 120ms;
       },
       [](sim::SenkushaResponder& r) {
         for (const auto& p : r.pings())
           if (p.phase == sim::SenkushaPhase::MtuOut) return true;
         return false;
       },
       true},
      {"final DATA_ACK",
       [](sim::SenkushaConsole& c) {
         c.acknowledgeFinalClientMtu = false;
         c.pongDelay = 40ms;
       },
       [](sim::SenkushaResponder& r) { return r.clientMtuCommands().size() >= 2; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SenkushaConsole setup;
    c.silence(setup);
    restart(setup);
    ASSERT_EQ(senkusha_init(&senkusha, session->hostaddrinfo_selected, session->log),
              ErrorCode::Success);  // the full waits
    Outcome out;
    std::thread runner([&] { out = run(); });
    const bool reached = console->waitFor([&] { return c.reached(*console); }, 10s);
    const auto stopped = std::chrono::steady_clock::now();
    senkusha_stop(&senkusha);
    runner.join();
    ASSERT_TRUE(reached) << logs.dump();
    EXPECT_EQ(out.result, ErrorCode::Canceled) << logs.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 400ms);
    for (const auto& line : logs.lines()) EXPECT_FALSE(line.text.ends_with("timeout")) << line.text;
    EXPECT_TRUE(logs.contains("Senkusha closed takion"));
    EXPECT_EQ(hasDisconnect(*console), c.after_bang);
    EXPECT_EQ(out.mtu_out, kMtuUntouched);
  }
}

// The console acknowledges nothing by itself, so the probe's earlier messages stay unacknowledged
// too. While the probe waits for the DATA_ACK of its echo command, the console acknowledges the
// message before it (the BIG): that DATA_ACK is for another TSN, so no ping goes out; the echo
// command's own DATA_ACK lets the pings begin.
TEST_F(SenkushaProbe, ADataAckForAnotherTsnIsNotTheEchoCommandsOwn) {
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "its own TSN" : "the BIG's TSN");
    restart({});
    console->peer().setDefaultAckPolicy(sim::AckPolicy::Withhold);
    init();
    Outcome out;
    std::thread runner([&] { out = run(); });
    std::optional<uint32_t> echoTsn;
    std::optional<uint32_t> bigTsn;
    console->waitFor(
        [&] {
          const auto messages = console->messages();
          for (size_t i = 1; i < messages.size(); i++) {
            const auto& decoded = messages[i].decoded;
            if (decoded && decoded->senkusha && decoded->senkusha->echoEnabled == true) {
              echoTsn = messages[i].message.firstTsn;
              bigTsn = messages[i - 1].message.lastTsn;
            }
          }
          return echoTsn.has_value();
        },
        10s);
    if (echoTsn) console->peer().sendDataAck(own ? *echoTsn : *bigTsn);
    const bool pinged = console->waitFor([&] { return !console->pings().empty(); }, own ? 10s : 1s);
    senkusha_stop(&senkusha);
    runner.join();
    ASSERT_TRUE(echoTsn.has_value()) << logs.dump();
    EXPECT_EQ(pinged, own) << logs.dump();
  }
}

TEST_F(SenkushaProbe, AStopBeforeTheRunEndsItAtItsFirstStep) {
  start({});
  init();
  senkusha_stop(&senkusha);
  const Outcome out = run();
  EXPECT_EQ(out.result, ErrorCode::Canceled);
  EXPECT_FALSE(logs.contains("Senkusha closed takion"));
  EXPECT_TRUE(console->peer().inits().empty());
}

TEST_F(SenkushaProbe, AHandedOverSocketStaysOpenAfterTheRun) {
  start({});
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in to = address.sockaddr(kSenkushaPort);
  ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  init();
  const Outcome out = run(&sock);
  EXPECT_EQ(out.result, ErrorCode::Success) << logs.dump();
  EXPECT_EQ(out.mtu_in, 1454u);
  EXPECT_NE(fcntl(sock, F_GETFD), -1);
  close(sock);
}

}  // namespace
}  // namespace core
