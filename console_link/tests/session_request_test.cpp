// The session request as the session thread sends it to a console on TCP 9295 that answers from a
// script: the request text per target, the version retries, every refusal and its quit reason,
// connection failures, stops, and what the log shows of the regist key.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_link/core/session/lib_init.h"
#include "console_link/core/session/session.h"
#include "console_link/tests/rp_constants_fixture.h"
#include "console_link/tests/session_harness.h"
#include "testing/console_sim/fault_hooks.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/tcp_responder.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using core::QuitReason;
using test_support::SessionHarness;

// A 16-byte nonce in Base64, and one of 15 bytes.
constexpr const char* kNonce16 = "AAECAwQFBgcICQoLDA0ODw==";
// Twenty characters with no padding decode to exactly 15 bytes, so this is valid Base64 and only
// its length is wrong.
constexpr const char* kNonce15 = "AAECAwQFBgcICQoLDA0O";

// A 403 whose reason is the hex text given. With an empty version the RP-Version line is left out
// entirely, so a test can tell "no version reported" from "a version that is not accepted".
std::string refusal(const std::string& reason, const std::string& version = "") {
  std::string text = "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: " + reason + "\r\n";
  if (!version.empty()) text += "RP-Version: " + version + "\r\n";
  return text + "Content-Length: 0\r\n\r\n";
}

// The nonce goes into the header as it is, with no check, so a test can also grant a session with
// a nonce of the wrong length.
std::string granted(const std::string& nonce) {
  return "HTTP/1.1 200 OK\r\nRP-Nonce: " + nonce + "\r\nContent-Length: 0\r\n\r\n";
}

// One request as the console read it.
struct SeenRequest {
  std::string requestLine;
  // Keyed by the header name exactly as sent, so lookups are case-sensitive: "Rp-Version" is found
  // where "RP-Version" would not be. If a name is repeated, the last value wins.
  std::map<std::string, std::string> fields;
};

// Answers the n-th request header with the n-th scripted text (the last one repeats) and closes.
class ScriptedConsole {
 public:
  // The script must hold at least one answer, because onInput indexes answers_ by size() - 1.
  ScriptedConsole(sim::PollLoop& loop, const std::string& address, std::vector<std::string> answers)
      : answers_(std::move(answers)),
        responder_(loop, recorder_, faults_, address, 9295, [this](sim::TcpConnection& c) { onInput(c); }) {}

  // Returns a copy taken under the lock, so a test can poll this while onInput is adding a
  // request.
  std::vector<SeenRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // These are the hooks the responder was built with, so a test can change the console's behaviour
  // after creating it and before a session connects.
  sim::FaultHooks& faults() { return faults_; }

 private:
  void onInput(sim::TcpConnection& connection) {
    auto& input = connection.input();
    const std::string text(input.begin(), input.end());
    const size_t end = text.find("\r\n\r\n");
    // The header may arrive in pieces. Until the blank line is there the bytes stay in the
    // connection's input, and the next call looks at the longer text.
    if (end == std::string::npos) return;
    // The parsing below works on the copy in text. Emptying the input keeps the same header from
    // being answered twice.
    input.clear();
    SeenRequest seen;
    size_t pos = text.find("\r\n");
    seen.requestLine = text.substr(0, pos);
    // pos stands on the line break before the field to read, and end on the break after the last
    // field. For "GET x\r\nHost: a\r\n\r\n" pos starts at 5 and end is 14; the one pass takes the
    // 7 characters from 7, "Host: a", and sets pos to 14, which ends the loop. A request without
    // fields has pos equal to end at the start and reads none.
    while (pos < end) {
      const size_t next = text.find("\r\n", pos + 2);
      const std::string line = text.substr(pos + 2, next - pos - 2);
      const size_t colon = line.find(": ");
      // Splits at the first colon followed by a space, so the colon before the port in a Host
      // value stays in the value.
      if (colon != std::string::npos) seen.fields[line.substr(0, colon)] = line.substr(colon + 2);
      pos = next;
    }
    std::string answer;
    {
      // The number of requests seen so far picks the answer, so reading it and adding the new
      // request happen under one lock.
      std::lock_guard<std::mutex> lock(mutex_);
      // With two answers, requests 0, 1 and 2 get answers 0, 1 and 1.
      answer = answers_[std::min(requests_.size(), answers_.size() - 1)];
      requests_.push_back(seen);
    }
    // The request is recorded before its answer goes out, so a client that has read the answer can
    // rely on requests() showing it.
    connection.answer(std::vector<uint8_t>(answer.begin(), answer.end()), true);
  }

  std::vector<std::string> answers_;
  sim::Recorder recorder_;
  sim::FaultHooks faults_;
  // Guards requests_. It is mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  // Declared last because its constructor takes recorder_ and faults_ and its callback uses the
  // answers, the mutex and the requests. It is built after them and destroyed before them; keep it
  // last when adding members.
  sim::TcpResponder responder_;
};

// Tests with a plain scripted exchange go through run() and then look at console and harness,
// which stay alive after it returns. Tests that need a silent console, or none, build their own
// SessionHarness.
class SessionRequestTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no session is started on a library
  // that did not initialise.
  void SetUp() override { ASSERT_EQ(core::lib_init(), core::ErrorCode::Success); }

  // Runs a session against the script until its quit event.
  QuitReason run(bool ps5, int32_t target, std::vector<std::string> answers,
                 const std::function<void(core::SessionConnectInfo&)>& adjust = nullptr) {
    // The old session goes first, while the console it may still be talking to exists.
    harness.reset();
    console.reset();  // its port is free before the next one binds it
    console = std::make_unique<ScriptedConsole>(loop, address.text(), std::move(answers));
    harness = std::make_unique<SessionHarness>();
    core::SessionConnectInfo info = SessionHarness::connectInfo(ps5);
    // Adjustments must be made before init, which is what receives the connect info.
    if (adjust) adjust(info);
    EXPECT_EQ(harness->init(info, address.text()), core::ErrorCode::Success);
    // The target and the timeouts are set between init and start: the session object is used as
    // init left it, and the values are in place before the session begins to work.
    harness->session->target = target;
    harness->session->timeouts.request_response_ms = 1500;
    harness->session->ctrl.response_timeout_ms = 1500;
    EXPECT_EQ(harness->start(), core::ErrorCode::Success);
    // EXPECT rather than ASSERT throughout this method, because the gtest ASSERT macros return
    // without a value and so cannot be used in a function that returns one.
    EXPECT_TRUE(harness->waitQuit()) << harness->logs.dump();
    return harness->quit().reason;
  }

  // A request without the field gives an empty string instead of being dropped, so the result has
  // one entry per request and its length shows how many attempts were made.
  std::vector<std::string> versions() const {
    std::vector<std::string> out;
    for (const auto& r : console->requests())
      out.push_back(r.fields.count("Rp-Version") ? r.fields.at("Rp-Version") : "");
    return out;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : console->requests()) out.push_back(r.requestLine);
    return out;
  }

  test_support::SyntheticRpConstants constants;
  sim::LoopbackAddress address;
  sim::PollLoop loop;
  std::unique_ptr<ScriptedConsole> console;
  // Declared after the loop and the console, so it is destroyed before them and a session still
  // running at the end of a test does not lose its peer first.
  std::unique_ptr<SessionHarness> harness;
};

// Each case is refused as "in use", a reason that brings no retry, so exactly one request is left
// to examine.
TEST_F(SessionRequestTest, RequestTextPerTarget) {
  struct Case {
    bool ps5;
    int32_t target;
    const char* line;
    const char* version;
  };
  // The first two targets have a path per console kind. The last two share the older path and
  // differ only in the version field.
  for (const Case& c : {Case{true, core::kTargetPs5V1, "GET /sie/ps5/rp/sess/init HTTP/1.1", "1.0"},
                        Case{false, core::kTargetPs4V10, "GET /sie/ps4/rp/sess/init HTTP/1.1", "10.0"},
                        Case{false, core::kTargetPs4V9, "GET /sce/rp/session HTTP/1.1", "9.0"},
                        Case{false, core::kTargetPs4V8, "GET /sce/rp/session HTTP/1.1", "8.0"}}) {
    // A regist key with a zero in the middle: only the bytes before it are sent.
    const auto adjust = [](core::SessionConnectInfo& info) {
      // The bytes not listed are zero. 0x55 stands after the first zero, so it would show up in
      // the expected header text if the key were not cut there.
      const uint8_t key[16] = {0x0a, 0xbc, 0x7f, 0x00, 0x55};
      std::memcpy(info.regist_key, key, sizeof(key));
    };
    EXPECT_EQ(run(c.ps5, c.target, {refusal("80108b10")}, adjust), QuitReason::SessionRequestRpInUse);
    const auto requests = console->requests();
    // Stops the test here if the count is off, since the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u) << c.line;
    EXPECT_EQ(requests[0].requestLine, c.line);
    EXPECT_EQ(requests[0].fields.at("Host"), address.text() + ":9295");
    EXPECT_EQ(requests[0].fields.at("User-Agent"), "remoteplay Windows");
    EXPECT_EQ(requests[0].fields.at("Connection"), "close");
    EXPECT_EQ(requests[0].fields.at("Content-Length"), "0");
    // Two lowercase hex digits per byte: 0a, bc, 7f. The leading zero of the first byte has to be
    // kept.
    EXPECT_EQ(requests[0].fields.at("RP-Registkey"), "0abc7f");
    EXPECT_EQ(requests[0].fields.at("Rp-Version"), c.version);
    // The dump of the request leaves the regist key's value out.
    const uint8_t sent_key[] = {0x0a, 0xbc, 0x7f};
    // An empty result means no log line was found that holds the key.
    EXPECT_EQ(harness->logs.lineWithSecret(sent_key), "");
    EXPECT_TRUE(harness->logs.contains("Sending session request"));
    EXPECT_TRUE(harness->logs.contains("Reported Application Reason: 0x80108b10 (Remote is already in use)"));
    harness.reset();
  }
}

TEST_F(SessionRequestTest, RefusalsAndVersionRetries) {
  struct Case {
    const char* name;
    bool ps5;
    int32_t target;
    std::vector<std::string> answers;
    QuitReason reason;
    // The length matters as much as the values: it shows whether a retry was made at all.
    std::vector<std::string> versions;  // of the requests sent, in order
    const char* line;                   // a line the log must show
  };
  // A retry needs a reported version that is known, fits the console kind and differs from the one
  // just sent. "7.0", a PS4 version told to a PS5, and "1.0" answered to "1.0" each end after one
  // request. The "5.0" case shows that a retry does not depend on the mismatch reason, since its
  // code is a different one. In "three mismatches" the attempts go 10.0, 9.0, 8.0; the third
  // refusal names 10.0, yet no fourth request follows.
  const std::vector<Case> cases = {
      {"in use",
       true,
       core::kTargetPs5V1,
       {refusal("80108b10")},
       QuitReason::SessionRequestRpInUse,
       {"1.0"},
       "Reported Application Reason: 0x80108b10 (Remote is already in use)"},
      {"crashed",
       true,
       core::kTargetPs5V1,
       {refusal("80108b15")},
       QuitReason::SessionRequestRpCrashed,
       {"1.0"},
       "(Remote Play on Console crashed)"},
      {"other reason",
       false,
       core::kTargetPs4V10,
       {refusal("80108b02")},
       QuitReason::SessionRequestUnknown,
       {"10.0"},
       "(Invalid PSN ID)"},
      {"mismatch without a version",
       false,
       core::kTargetPs4V10,
       {refusal("80108b11")},
       QuitReason::SessionRequestRpVersionMismatch,
       {"10.0"},
       "(RP-Version mismatch)"},
      {"mismatch naming our own version",
       true,
       core::kTargetPs5V1,
       {refusal("80108b11", "1.0")},
       QuitReason::SessionRequestRpVersionMismatch,
       {"1.0"},
       "(RP-Version mismatch)"},
      {"retry at the console's version",
       false,
       core::kTargetPs4V10,
       {refusal("80108b11", "9.0"), refusal("80108b10")},
       QuitReason::SessionRequestRpInUse,
       {"10.0", "9.0"},
       "Attempting to re-request session with Server's RP-Version"},
      {"5.0 is read as 9.0",
       false,
       core::kTargetPs4V10,
       {refusal("80108bff", "5.0"), refusal("80108b15")},
       QuitReason::SessionRequestRpCrashed,
       {"10.0", "9.0"},
       "Reported Server RP-Version is 5.0. This is probably nonsense, let's try with 9.0"},
      {"three mismatches",
       false,
       core::kTargetPs4V10,
       {refusal("80108b11", "9.0"), refusal("80108b11", "8.0"), refusal("80108b11", "10.0")},
       QuitReason::SessionRequestRpVersionMismatch,
       {"10.0", "9.0", "8.0"},
       "Attempting to re-request session even harder with Server's RP-Version!!!"},
      {"unknown server version",
       false,
       core::kTargetPs4V10,
       {refusal("80108b11", "7.0")},
       QuitReason::SessionRequestRpVersionMismatch,
       {"10.0"},
       "Server RP-Version is unknown"},
      {"a PS5 told a PS4 version",
       true,
       core::kTargetPs5V1,
       {refusal("80108b11", "9.0")},
       QuitReason::SessionRequestRpVersionMismatch,
       {"1.0"},
       "Reported RP-Version mismatch. ours = 1.0, server = 9.0"},
      {"nonce of 15 bytes",
       true,
       core::kTargetPs5V1,
       {granted(kNonce15)},
       QuitReason::SessionRequestUnknown,
       {"1.0"},
       "Nonce invalid"},
      {"not HTTP",
       true,
       core::kTargetPs5V1,
       {"garbage\r\n\r\n"},
       QuitReason::SessionRequestUnknown,
       {"1.0"},
       "Failed to parse session request response"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.ps5, c.target, c.answers), c.reason) << c.name << "\n" << harness->logs.dump();
    // Read from the console's side, so it checks what was really sent and not what the session
    // believes it sent.
    EXPECT_EQ(versions(), c.versions) << c.name;
    EXPECT_TRUE(harness->logs.contains(c.line)) << c.name << "\n" << harness->logs.dump();
    harness.reset();
  }
}

// The path is chosen again for the retry, not only the version field: the first request uses the
// version 10 path and the second the version 9 one.
TEST_F(SessionRequestTest, RetryAtVersion9UsesTheOldPath) {
  EXPECT_EQ(run(false, core::kTargetPs4V10, {refusal("80108b11", "9.0"), refusal("80108b10")}),
            QuitReason::SessionRequestRpInUse);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"GET /sie/ps4/rp/sess/init HTTP/1.1", "GET /sce/rp/session HTTP/1.1"}));
  // The version taken from the refusal stays in the session as its target after the retry.
  EXPECT_EQ(harness->session->target, core::kTargetPs4V9);
}

TEST_F(SessionRequestTest, AGrantedRequestGoesOnToTheControlChannel) {
  // The same script refuses the control channel's request: it fails to connect.
  EXPECT_EQ(run(true, core::kTargetPs5V1, {granted(kNonce16), refusal("80108b02")}),
            QuitReason::CtrlConnectFailed);
  // Both requests reach the same listener, so the first scripted answer went to the session
  // request and the second to the control channel's.
  EXPECT_EQ(lines(), (std::vector<std::string>{"GET /sie/ps5/rp/sess/init HTTP/1.1",
                                               "GET /sie/ps5/rp/sess/ctrl HTTP/1.1"}));
  const uint8_t nonce[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // kNonce16 encodes the bytes 0 to 15, so this checks that the session keeps the decoded nonce
  // and not its text.
  EXPECT_EQ(std::memcmp(harness->session->nonce, nonce, 16), 0);
  EXPECT_TRUE(harness->logs.contains("Session request successful"));
  EXPECT_TRUE(harness->logs.contains("Ctrl http response was not successful. HTTP code was 403"));
}

TEST_F(SessionRequestTest, ConnectionFailures) {
  // Nobody listens on this address: refused.
  sim::LoopbackAddress idle;
  // Uses its own harness because run() would put a console on the address.
  SessionHarness refused;
  ASSERT_EQ(refused.init(SessionHarness::connectInfo(true), idle.text()), core::ErrorCode::Success);
  ASSERT_EQ(refused.start(), core::ErrorCode::Success);
  ASSERT_TRUE(refused.waitQuit());
  EXPECT_EQ(refused.quit().reason, QuitReason::SessionRequestConnectionRefused);
  EXPECT_TRUE(refused.logs.contains("Session request connect failed: Connection Refused"));
  EXPECT_TRUE(refused.logs.contains("Session request connect failed eventually."));

  // A console that takes the request and never answers: the response wait times out.
  console =
      std::make_unique<ScriptedConsole>(loop, address.text(), std::vector<std::string>{refusal("80108b10")});
  // Set before the session starts, so that its first request already meets the silence and the
  // scripted refusal is not sent.
  console->faults().always({sim::FaultKind::Silent});
  SessionHarness silent;
  ASSERT_EQ(silent.init(SessionHarness::connectInfo(true), address.text()), core::ErrorCode::Success);
  silent.session->timeouts.request_response_ms = 300;
  ASSERT_EQ(silent.start(), core::ErrorCode::Success);
  ASSERT_TRUE(silent.waitQuit());
  // A response timeout has no quit reason of its own here; the log line below tells it apart from
  // other unknown failures.
  EXPECT_EQ(silent.quit().reason, QuitReason::SessionRequestUnknown);
  EXPECT_TRUE(silent.logs.contains("Failed to receive session request response"));
}

TEST_F(SessionRequestTest, StopWhileWaitingForTheAnswer) {
  console =
      std::make_unique<ScriptedConsole>(loop, address.text(), std::vector<std::string>{refusal("80108b10")});
  // Silence holds back only the answer. onInput still records the request, and the wait below
  // depends on that.
  console->faults().always({sim::FaultKind::Silent});
  SessionHarness session;
  ASSERT_EQ(session.init(SessionHarness::connectInfo(true), address.text()), core::ErrorCode::Success);
  // A wait longer than the test's own: only the stop can end it.
  session.session->timeouts.request_response_ms = 120000;
  ASSERT_EQ(session.start(), core::ErrorCode::Success);
  // Waits up to 1000 times 10 ms, about 10 seconds, for the request to arrive. Stopping earlier
  // could catch the session while it is still connecting, which is not the wait this test is
  // about.
  for (int i = 0; i < 1000 && console->requests().empty(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(console->requests().size(), 1u);
  core::session_stop(session.session.get());
  ASSERT_TRUE(session.waitQuit());
  EXPECT_EQ(session.quit().reason, QuitReason::Stopped);
  // A stop must not be reported as a failed receive, although both end the same wait.
  EXPECT_FALSE(session.logs.contains("Failed to receive session request response"));
}

// No console is created here, so a session that tried to connect would be refused. Ending as
// Stopped shows that the flag ends it before any request.
TEST_F(SessionRequestTest, AutoRegisterFlagEndsAtOnce) {
  core::SessionConnectInfo info = SessionHarness::connectInfo(false);
  info.auto_regist = true;
  SessionHarness session;
  ASSERT_EQ(session.init(info, address.text()), core::ErrorCode::Success);
  ASSERT_EQ(session.start(), core::ErrorCode::Success);
  ASSERT_TRUE(session.waitQuit());
  EXPECT_EQ(session.quit().reason, QuitReason::Stopped);
  EXPECT_TRUE(session.logs.contains("Console auto registered successfully"));
}

// A name with two addresses: this test writes a hosts file that gives it both and runs the
// inner test below in a mount namespace of its own, where that file is /etc/hosts.
constexpr const char* kTwoAddressName = "two-consoles.test";
// Holds the number of the Second value to run. The outer test sets it for the child process;
// without it the inner test skips itself, as in an ordinary run of all tests.
constexpr const char* kCaseEnv = "CORVEL_TWO_ADDRESS_CASE";

// What the second address does; nothing listens on the first in any case. Refuses means no
// listener either, and RefusesTheRequest means a console that accepts the connection and answers
// with a 403.
enum class Second { Refuses, RefusesTheRequest, NeverAccepts };

TEST_F(SessionRequestTest, NameWithTwoAddresses) {
  sim::LoopbackAddress first;
  sim::LoopbackAddress second;
  test_support::TempFolder dir;
  const std::string hosts = dir.file("hosts");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the child process mounts it.
  std::ofstream(hosts) << "127.0.0.1 localhost\n"
                       << first.text() << " " << kTwoAddressName << "\n"
                       << second.text() << " " << kTwoAddressName << "\n";
  char self[4096] = {};
  // readlink adds no terminator. Reading one byte less than the zeroed buffer holds leaves one in
  // place.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  for (const Second c : {Second::RefusesTheRequest, Second::Refuses, Second::NeverAccepts}) {
    test_support::SubprocessOptions options;
    options.environment = {{kCaseEnv, std::to_string(static_cast<int>(c))},
                           {"CORVEL_FIRST_ADDRESS", first.text()},
                           {"CORVEL_SECOND_ADDRESS", second.text()}};
    options.timeLimit = 120s;
    // With sh -c the arguments after the script become $0, $1 and $2: the hosts file, this test
    // binary and the filter. Private propagation keeps the bind mount out of the system's own
    // /etc/hosts, and exec makes the exit status that of the test binary.
    const auto result = test_support::runSubprocess("unshare",
                                                    {"--mount", "--propagation", "private", "sh", "-c",
                                                     "mount --bind \"$0\" /etc/hosts && exec \"$1\" \"$2\"",
                                                     hosts, self, "--gtest_filter=SessionRequestInner.*"},
                                                    options);
    // Only a failure of unshare itself skips the test. A failing mount or a failing inner test is
    // still reported below.
    if (result.status != 0 && result.err.find("unshare failed") != std::string::npos) {
      GTEST_SKIP() << "mount namespaces unavailable: " << result.err;
    }
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The exit status is also 0 when the inner test skips itself or the filter matches nothing, so
    // the count of passed tests is checked too.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
  }
}

// Runs only inside the namespace made above.
TEST(SessionRequestInner, TwoAddresses) {
  const char* which = std::getenv(kCaseEnv);
  if (!which) GTEST_SKIP() << "run by SessionRequestTest.NameWithTwoAddresses";
  const auto c = static_cast<Second>(std::atoi(which));
  // The outer test sets the addresses together with the case number, so both are present once the
  // check above has passed; a std::string must not be built from null.
  const std::string first = std::getenv("CORVEL_FIRST_ADDRESS");
  const std::string second = std::getenv("CORVEL_SECOND_ADDRESS");
  // A plain TEST has no fixture, so the library and the constants are set up here.
  ASSERT_EQ(core::lib_init(), core::ErrorCode::Success);
  test_support::SyntheticRpConstants constants;

  // The name resolves to both, in the file's order.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Asking for one socket type gives each address once; otherwise the resolver would list it again
  // for every type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* resolved = nullptr;
  ASSERT_EQ(getaddrinfo(kTwoAddressName, nullptr, &hints, &resolved), 0);
  std::vector<std::string> order;
  for (const addrinfo* ai = resolved; ai; ai = ai->ai_next) {
    char text[64] = {};
    // Numeric form is required: a reverse lookup would give back the name from the hosts file.
    getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST);
    order.push_back(text);
  }
  freeaddrinfo(resolved);
  // The cases depend on the idle address being tried first, so the test stops if the resolver
  // orders them differently.
  ASSERT_EQ(order, (std::vector<std::string>{first, second}));

  sim::PollLoop loop;
  std::unique_ptr<ScriptedConsole> console;
  int listener = -1;
  int filler = -1;
  if (c == Second::RefusesTheRequest) {
    console = std::make_unique<ScriptedConsole>(loop, second, std::vector<std::string>{refusal("80108b10")});
  } else if (c == Second::NeverAccepts) {
    // A listener that never accepts, its backlog filled: further connects get no answer.
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));  // an earlier case's connections
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9295);
    inet_pton(AF_INET, second.c_str(), &addr.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // On Linux a backlog of 0 still lets one finished connection wait to be accepted, and the
    // single filler takes that place.
    ASSERT_EQ(listen(listener, 0), 0);
    filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }

  SessionHarness session;
  ASSERT_EQ(session.init(SessionHarness::connectInfo(true), kTwoAddressName), core::ErrorCode::Success);
  // In the NeverAccepts case only this limit ends the connection attempt, so it is kept short.
  session.session->timeouts.request_connect_ms = 500;
  ASSERT_EQ(session.start(), core::ErrorCode::Success);
  ASSERT_TRUE(session.waitQuit());
  // The first address refuses in every case, so the reason must come from the second: its 403, its
  // refusal, or the connect timeout, which counts as unknown.
  const QuitReason expected = c == Second::RefusesTheRequest ? QuitReason::SessionRequestRpInUse
                              : c == Second::Refuses         ? QuitReason::SessionRequestConnectionRefused
                                                             : QuitReason::SessionRequestUnknown;
  EXPECT_EQ(session.quit().reason, expected) << session.logs.dump();
  EXPECT_TRUE(session.logs.contains("Trying to request session from " + first + ":9295"));
  EXPECT_TRUE(session.logs.contains("Trying to request session from " + second + ":9295"));
  if (c == Second::RefusesTheRequest) {
    EXPECT_TRUE(session.logs.contains("Connected to " + second + ":9295"));
    // After connecting, the session's hostname is the address that answered and no longer the
    // name, which could lead back to the idle address.
    EXPECT_STREQ(session.session->hostname, second.c_str());
  }
  // The session ends before its console and sockets are taken away.
  session.finish();
  console.reset();
  // The descriptors stay at -1 in the cases that do not open them.
  if (filler >= 0) close(filler);
  if (listener >= 0) close(listener);
}

}  // namespace
