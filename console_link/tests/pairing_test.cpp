// Pairing against the simulated console: the core registration and the host's exports h20, h21
// and h04 for a PS5, a PS4 and the 8.0/9.0 form; the console's refusals, a refused search,
// cancellation, exactly one outcome per registration, and no secret in any log line.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "console_link/bridge/pairing.h"
#include "console_link/bridge/pending_registration.h"
#include "console_link/core/regist/regist.h"
#include "console_link/include/console_link.h"
#include "console_link/tests/rp_constants_fixture.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/regist_server.h"
#include "testing/console_sim/rp_constants_file.h"

namespace {

using core::RegistEventType;

constexpr std::array<uint8_t, 8> kAccountId = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
// The Base64 form of the eight bytes of kAccountId: 11 22 33 becomes "ESIz", and the two bytes
// left over at the end give the single "=". Change both constants together.
constexpr const char* kAccountIdBase64 = "ESIzRFVmd4g=";
constexpr uint32_t kPin = 48151623;
const std::array<uint8_t, 16> kRegistKey = {0x7f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                            0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
const std::array<uint8_t, 16> kRpKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// The same six bytes appear as "0a1b2c3d4e5f" in console() and with colons in the h04 test, so the
// three must stay equal.
const std::array<uint8_t, 6> kMac = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};

// A short time-out for every wait of the registration, so failures that wait do not take seconds.
constexpr uint64_t kShortTimeoutMs = 400;

// The core's log into a capture; when a line contains `stopOn`, the registration is stopped from
// inside the log call (so the stop lands exactly at that step).
struct RegistLog {
  sim::LogCapture capture;
  // While this is empty, no line stops the registration.
  std::string stopOn;
  // Points at the record local to runRegist, so it is valid only while that call runs. It must be
  // set before the start, because a log line may already need it.
  core::Regist* regist = nullptr;

  static void callback(uint32_t level, const char* text, void* user) {
    auto* self = static_cast<RegistLog*>(user);
    // The line is captured before the stop, so the log also shows the step that triggered it.
    self->capture.add(level, text);
    // The check for an empty stopOn is needed because find() reports a match for an empty string
    // in every line.
    if (!self->stopOn.empty() && std::string(text).find(self->stopOn) != std::string::npos) {
      core::regist_stop(self->regist);
    }
  }
};

struct RegistOutcome {
  std::mutex mutex;
  // Every event is kept, not just the last, so comparing with a one-element vector also catches a
  // second outcome.
  std::vector<RegistEventType> events;
  core::RegisteredHost host{};

  static void callback(const core::RegistEvent* event, void* user) {
    auto* self = static_cast<RegistOutcome*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->events.push_back(event->type);
    // Copied during the callback, so the tests can read it after the event is gone. An event
    // without a host leaves the previous contents in place, so check the event type before reading
    // host.
    if (event->registered_host) self->host = *event->registered_host;
  }
};

// The host's side of h20: every result and event callback.
struct HostCallbacks {
  std::mutex mutex;
  std::vector<int32_t> results;
  // Records are kept as raw bytes so that the tests can check the offsets a host relies on, not
  // just the fields by name.
  std::vector<std::array<uint8_t, sizeof(RegisteredConsole)>> records;
  std::vector<std::tuple<int32_t, int32_t, std::string>> events;

  static void onResult(int32_t status, const RegisteredConsole* console, void* user) {
    auto* self = static_cast<HostCallbacks*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->results.push_back(status);
    // A result may come without a record; results then grows and records does not.
    if (console) {
      std::array<uint8_t, sizeof(RegisteredConsole)> bytes;
      memcpy(bytes.data(), console, bytes.size());
      self->records.push_back(bytes);
    }
  }
  static void onEvent(int32_t code, int32_t status, const char* text, void* user) {
    auto* self = static_cast<HostCallbacks*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    // A std::string must not be built from a null pointer, so a null text is stored as a visible
    // marker.
    self->events.emplace_back(code, status, text ? text : "(null)");
  }
};

// Reads through memcpy because a byte array gives no alignment guarantee for T.
template <typename T>
T readAt(const uint8_t* bytes, size_t offset) {
  T value;
  memcpy(&value, bytes + offset, sizeof value);
  return value;
}

class PairingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    libraryConstants_ = new test_support::SyntheticRpConstants("pairing-test");
    std::string error;
    // The simulator's constants are read back from the file that libraryConstants_ provides, so
    // that object has to exist first and the console works from the values in that file.
    consoleConstants_ = new sim::RpConstants;
    ASSERT_TRUE(sim::readRpConstantsFile(libraryConstants_->path(), consoleConstants_, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete consoleConstants_;
    delete libraryConstants_;
  }

  sim::RegistConsole console(int32_t target) const {
    sim::RegistConsole c;
    c.target = target;
    c.pin = kPin;
    c.accountId = kAccountId;
    c.apKey = "ap-key-9f8e7d6c";
    // Targets below 1000000 stand for a PS4 here (1000, 900 and 800), and 1000100 for a PS5. A PS5
    // keeps the simulator's default address and nickname, which the tests expect to be kMac and
    // "PS5-SIM".
    if (target < 1000000) {
      c.mac = "0a1b2c3d4e5f";
      c.nickname = "PS4-SIM";
    }
    return c;
  }

  void startServer(const sim::RegistConsole& c) {
    // make_unique builds the new server before the assignment destroys the old one, and both would
    // use the same address. Tests that start several servers therefore reset server_ at the end of
    // each round.
    server_ = std::make_unique<sim::RegistServer>(loop_, recorder_, address_.text(), *consoleConstants_, c);
  }

  core::RegistInfo info(int32_t target, uint32_t pin = kPin) const {
    core::RegistInfo info{};
    info.target = target;
    info.host = address_.text().c_str();
    memcpy(info.psn_account_id, kAccountId.data(), kAccountId.size());
    info.pin = pin;
    // Not a value the console supplies: the first test expects it back unchanged in the registered
    // host.
    info.console_pin = 4321;
    return info;
  }

  // Runs one core registration to its end.
  void runRegist(const core::RegistInfo& request, uint64_t timeoutMs = core::kRegistTimeoutMs) {
    core::Log log;
    core::log_init(&log, core::kLogAll, RegistLog::callback, &log_);
    core::Regist regist;
    // Set before the start, since the log callback may stop the registration from its very first
    // line.
    log_.regist = &regist;
    // A failed ASSERT leaves only this helper; the calling test goes on and then fails on the
    // missing outcome.
    ASSERT_EQ(core::regist_start(&regist, &log, &request, RegistOutcome::callback, &outcome_, timeoutMs),
              core::ErrorCode::Success);
    // Called without a stop, so the registration runs to its own outcome. The log and the record
    // are locals, so nothing may use them once this returns, and the tests read outcome_ without
    // its lock from then on.
    core::regist_fini(&regist);
  }

  // No form of the console's secrets, the account id or the PIN in any line.
  void expectNoSecretLogged() {
    // Each search returns the offending line, or an empty string when there is none, so a failure
    // prints the line that leaked.
    EXPECT_EQ(log_.capture.lineWithSecret(kRegistKey), "");
    EXPECT_EQ(log_.capture.lineWithSecret(kRpKey), "");
    EXPECT_EQ(log_.capture.lineWithSecret(kAccountId), "");
    EXPECT_EQ(log_.capture.lineWithText(kAccountIdBase64), "");
    EXPECT_EQ(log_.capture.lineWithText(std::to_string(kPin)), "");
    EXPECT_EQ(log_.capture.lineWithText("ap-key-9f8e7d6c"), "");  // the access-point key
  }

  static test_support::SyntheticRpConstants* libraryConstants_;
  static sim::RpConstants* consoleConstants_;
  // The server is built on the address, the loop and the recorder. They are declared before it and
  // are therefore destroyed after it.
  sim::LoopbackAddress address_;
  sim::PollLoop loop_;
  sim::Recorder recorder_;
  std::unique_ptr<sim::RegistServer> server_;
  RegistLog log_;
  RegistOutcome outcome_;

  // Ends the server while the log and the outcome, which are declared after it, still exist.
  void TearDown() override { server_.reset(); }
};
// Both start as null, so the deletes in TearDownTestSuite do no harm if the set-up stopped early.
test_support::SyntheticRpConstants* PairingTest::libraryConstants_ = nullptr;
sim::RpConstants* PairingTest::consoleConstants_ = nullptr;

TEST_F(PairingTest, EveryProtocolRegistersWithTheConsole) {
  // The 900 form appears twice because it can identify the player in two ways: by online id when
  // one is given, otherwise by account id. The 800 form sends no version line.
  const struct {
    int32_t target;
    const char* path;
    const char* version;  // null: no RP-Version line
    const char* onlineId;
  } cases[] = {{1000100, "/sie/ps5/rp/sess/rgst", "1.0", nullptr},
               {1000, "/sie/ps4/rp/sess/rgst", "10.0", nullptr},
               {900, "/sce/rp/regist", "9.0", nullptr},
               {900, "/sce/rp/regist", "9.0", "sim-player"},
               {800, "/sce/rp/regist", nullptr, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    sim::RegistConsole con = console(c.target);
    if (c.onlineId) con.onlineId = c.onlineId;
    startServer(con);
    // The outcome is shared by all rounds, so events of the previous protocol must go before the
    // exact comparison below.
    outcome_.events.clear();
    core::RegistInfo request = info(c.target);
    request.psn_online_id = c.onlineId;
    runRegist(request);

    // Stops the test here on any other outcome, because host would then be empty or left over from
    // an earlier round.
    ASSERT_EQ(outcome_.events, std::vector<RegistEventType>{RegistEventType::Succeeded})
        << log_.capture.dump();
    const core::RegisteredHost& host = outcome_.host;
    EXPECT_EQ(host.target, c.target);
    EXPECT_EQ(memcmp(host.console_mac, kMac.data(), 6), 0);
    EXPECT_EQ(memcmp(host.regist_key, kRegistKey.data(), 16), 0);
    EXPECT_EQ(memcmp(host.rp_key, kRpKey.data(), 16), 0);
    EXPECT_EQ(host.rp_key_type, 2u);
    EXPECT_STREQ(host.console_nickname, con.nickname.c_str());
    EXPECT_STREQ(host.ap_ssid, con.apSsid.c_str());
    EXPECT_STREQ(host.ap_key, con.apKey.c_str());
    EXPECT_EQ(host.console_pin, 4321u);

    const auto attempts = server_->attempts();
    ASSERT_EQ(attempts.size(), 1u);
    const sim::RegistAttempt& attempt = attempts[0];
    EXPECT_EQ(attempt.outcome, sim::RegistAttempt::Outcome::Registered);
    EXPECT_EQ(attempt.requestLine, std::string("POST ") + c.path + " HTTP/1.1");
    // The header carries a fixed text, although the request goes to the simulator's loopback
    // address.
    EXPECT_EQ(attempt.field("HOST"), "10.0.2.15");
    EXPECT_EQ(attempt.field("User-Agent"), "remoteplay Windows");
    EXPECT_EQ(attempt.field("Connection"), "close");
    EXPECT_EQ(attempt.field("Content-Length"), std::to_string(attempt.body.size()));
    // An empty optional means the header is absent, which is different from a header with an empty
    // value; target 800 needs the former.
    EXPECT_EQ(attempt.field("RP-Version"), c.version ? std::optional<std::string>(c.version) : std::nullopt);
    if (c.onlineId) {
      EXPECT_EQ(attempt.onlineIdText, c.onlineId);
    } else {
      EXPECT_EQ(attempt.accountIdText, kAccountIdBase64);
    }
    // Targets from 1000 up send the client type id from the constants, the older forms the word
    // "Windows".
    EXPECT_EQ(attempt.clientType, c.target >= 1000 ? consoleConstants_->clientTypeIdText() : "Windows");
    // The capture is not cleared between rounds, so each check also covers the protocols that ran
    // before.
    expectNoSecretLogged();
    server_.reset();
  }
}

TEST_F(PairingTest, ConsoleRefusalsFailTheRegistration) {
  const struct {
    const char* name;
    uint32_t pin;
    std::optional<sim::HttpAnswer> answer;
    std::vector<std::string> lines;  // expected log lines (fragments)
    std::vector<std::string> absent;
  } cases[] = {
      {"wrong PIN",
       87654321,
       std::nullopt,
       {"Regist received HTTP code 403", "Reported Application Reason: 0x80108b09 ("},
       {}},
      {"non-200 without a reason",
       kPin,
       sim::HttpAnswer{500, "Internal Server Error", {}},
       {"Regist received HTTP code 500"},
       {"Reported Application Reason"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::RegistConsole con = console(1000100);
    // Without an override the simulator judges the PIN itself, so the first case tests its own
    // refusal and the second a prepared answer.
    con.answerOverride = c.answer;
    startServer(con);
    outcome_.events.clear();
    // Lines of the previous case could otherwise satisfy the expected fragments or break the
    // absent ones.
    log_.capture.clear();
    runRegist(info(1000100, c.pin));
    EXPECT_EQ(outcome_.events, std::vector<RegistEventType>{RegistEventType::Failed});
    for (const std::string& line : c.lines)
      EXPECT_TRUE(log_.capture.contains(line)) << line << log_.capture.dump();
    for (const std::string& line : c.absent) EXPECT_FALSE(log_.capture.contains(line)) << line;
    EXPECT_TRUE(log_.capture.contains("Regist eventually failed"));
    // Confirms that the 403 came from the PIN check and not from another refusal by the simulator.
    if (c.pin != kPin) {
      EXPECT_EQ(server_->attempts().at(0).outcome, sim::RegistAttempt::Outcome::WrongPin);
    }
    expectNoSecretLogged();
    // expectNoSecretLogged() looks for kPin only, so the PIN that was actually entered here is
    // searched for separately.
    EXPECT_EQ(log_.capture.lineWithText("87654321"), "");
    server_.reset();
  }
}

TEST_F(PairingTest, AnswerWithABadContentLengthFails) {
  // The simulator appends "Content-Length: 0" to an overridden answer; a length given before it is
  // the first occurrence and counts.
  const struct {
    const char* name;
    sim::HeaderFields fields;
    const char* line;
  } cases[] = {
      {"no length", {}, "Regist response does not contain or contains invalid Content-Length"},
      {"longer than the buffer", {{"Content-Length", "5000"}}, "Regist response content too big"},
      {"negative", {{"Content-Length", "-1"}}, "Regist response content too big"},
      {"content never comes", {{"Content-Length", "64"}}, "Regist failed to receive response content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::RegistConsole con = console(1000100);
    con.answerOverride = sim::HttpAnswer{200, "OK", c.fields};
    startServer(con);
    outcome_.events.clear();
    log_.capture.clear();
    // In the last case 64 bytes are announced and never sent, so only the time-out ends the wait;
    // the short one keeps it to 400 ms.
    runRegist(info(1000100), kShortTimeoutMs);
    EXPECT_EQ(outcome_.events, std::vector<RegistEventType>{RegistEventType::Failed});
    EXPECT_TRUE(log_.capture.contains(c.line)) << log_.capture.dump();
    server_.reset();
  }
}

TEST_F(PairingTest, AnswerWithoutTheMacFails) {
  sim::RegistConsole con = console(1000100);
  sim::HeaderFields content = con.defaultResponseContent();
  // Only the address is removed and the other default fields stay, so the failure can be put down
  // to this one field.
  std::erase_if(content, [](const auto& field) { return field.first == "PS5-Mac"; });
  con.responseContent = content;
  startServer(con);
  runRegist(info(1000100));
  EXPECT_EQ(outcome_.events, std::vector<RegistEventType>{RegistEventType::Failed});
  EXPECT_TRUE(log_.capture.contains("Regist response is missing MAC Adress (or it was invalid)"));
  // An answer that is rejected must not be written to the log for diagnosis either.
  expectNoSecretLogged();
}

TEST_F(PairingTest, RefusedSearchGivesTheHint) {
  sim::RegistConsole con = console(1000100);
  // The search port is closed, so the failure comes in the first step, before any request is made.
  con.openSearchPort = false;
  startServer(con);
  runRegist(info(1000100));
  EXPECT_EQ(outcome_.events, std::vector<RegistEventType>{RegistEventType::Failed});
  EXPECT_TRUE(
      log_.capture.contains("The console refused the registration search, keep its Link Device (PS5) or Add "
                            "Device (PS4) screen with the "
                            "code open while registering"))
      << log_.capture.dump();
  EXPECT_TRUE(log_.capture.contains("Regist search failed"));
}

TEST_F(PairingTest, RefusedRequestConnectionFails) {
  sim::RegistConsole con = console(1000100);
  // Here the search is answered and only the request port is closed, so the failure has to come
  // from the connection step and carry its own messages.
  con.openRequestPort = false;
  startServer(con);
  runRegist(info(1000100));
  EXPECT_EQ(outcome_.events, std::vector<RegistEventType>{RegistEventType::Failed});
  EXPECT_TRUE(log_.capture.contains("Regist connect failed: Connection Refused")) << log_.capture.dump();
  EXPECT_TRUE(log_.capture.contains("Regist eventually failed to connect for request"));
}

TEST_F(PairingTest, WrongSearchAnswerIsIgnoredUntilTheTimeOut) {
  sim::RegistConsole con = console(1000100);
  // The length is given because the answer includes the terminating zero: "RES2" has four
  // characters, and the fifth byte would be lost without it.
  con.searchAnswer = std::string("RES2", 5);  // a PS4's answer to a PS5 search
  startServer(con);
  // A foreign answer does not end the search, so the test lasts as long as the time-out.
  runRegist(info(1000100), kShortTimeoutMs);
  EXPECT_EQ(outcome_.events, std::vector<RegistEventType>{RegistEventType::Failed});
  EXPECT_TRUE(log_.capture.contains("Regist timed out waiting for search response"));
  // The wrong answer must not lead to a request: the simulator saw no attempt at all.
  EXPECT_TRUE(server_->attempts().empty());
}

TEST_F(PairingTest, StopDuringTheSearchOrThePauseCancels) {
  // The first line is logged while the search goes out, the second once the console has answered,
  // so the stop lands on either side of the answer.
  for (const char* step : {"Regist sending search packet", "Regist received search response from"}) {
    SCOPED_TRACE(step);
    startServer(console(1000100));
    outcome_.events.clear();
    log_.capture.clear();
    log_.stopOn = step;
    runRegist(info(1000100));
    EXPECT_EQ(outcome_.events, std::vector<RegistEventType>{RegistEventType::Canceled});
    EXPECT_TRUE(log_.capture.contains("Regist canceled"));
    // A cancellation is reported as such and must not also leave a failure line in the log.
    EXPECT_FALSE(log_.capture.contains("failed")) << log_.capture.dump();
    // The registration ends at that step: it never goes on to open the request connection.
    EXPECT_FALSE(log_.capture.contains("connect")) << log_.capture.dump();
    EXPECT_TRUE(server_->attempts().empty());
    server_.reset();
  }
}

// A registration without its console's address (local path) or without a transport (internet
// path) does not start, and stopping and finishing one that never started is harmless, as is a
// zeroed record that was never given to regist_start.
TEST_F(PairingTest, RegistStartRefusesWhatItCannotReach) {
  core::HolepunchRegistInfo psn{};
  snprintf(psn.local_addr, sizeof psn.local_addr, "192.0.2.7");
  core::RegistInfo no_host = info(1000100);
  no_host.host = nullptr;
  // Copies the request that has no host and adds the internet path's record, so the only thing
  // still lacking is a transport.
  core::RegistInfo no_transport = no_host;
  no_transport.holepunch_regist_info = &psn;
  for (const core::RegistInfo& request : {no_host, no_transport}) {
    // Zeroed because stop and fini are called on it although the start is refused.
    core::Regist regist{};
    EXPECT_EQ(core::regist_start(&regist, nullptr, &request, RegistOutcome::callback, &outcome_),
              core::ErrorCode::InvalidData);
    core::regist_stop(&regist);
    core::regist_fini(&regist);
  }
  core::Regist never{};
  core::regist_stop(&never);
  core::regist_fini(&never);
  // A refused start is told by its return value alone; the event callback is never called.
  EXPECT_TRUE(outcome_.events.empty());
}

// ---- The host's exports --------------------------------------------------------------------

TEST_F(PairingTest, HostPairsWithAPs5AndAPs4) {
  for (int32_t isPs5 : {1, 0}) {
    SCOPED_TRACE(isPs5);
    const sim::RegistConsole con = console(isPs5 ? 1000100 : 1000);
    startServer(con);
    // The library writes into this object through the user pointer, so it must stay alive until
    // h21 has returned.
    HostCallbacks host;
    PendingRegistration* registration =
        h20(address_.text().c_str(), isPs5, kAccountId.data(), static_cast<int32_t>(kPin),
            HostCallbacks::onResult, HostCallbacks::onEvent, &host);
    ASSERT_NE(registration, nullptr);
    // The outcome arrives on the registration thread; wait for it before ending the registration.
    for (int i = 0; i < 2000 && !registration->done.load(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait gives up after 2000 sleeps of 5 ms, about 10 seconds. This check separates a
    // registration that never finished from one with a wrong result.
    EXPECT_TRUE(registration->done.load());
    h21(registration);

    // Read without the lock, as h21 has returned and no more callbacks are expected.
    ASSERT_EQ(host.results, std::vector<int32_t>{0});
    ASSERT_EQ(host.records.size(), 1u);
    ASSERT_EQ(host.events.size(), 1u);
    // Success is event 7 with status 0, and its text is the console's nickname.
    EXPECT_EQ(host.events[0], std::make_tuple(7, 0, con.nickname));
    const uint8_t* record = host.records[0].data();
    // The offsets are the layout a host reads: the nickname has 64 bytes from 4 to 68, the address
    // six bytes to 74, then two zero bytes bring the first key to 76. The keys take 16 bytes each,
    // to 92 and 108, and the key type is followed by a zero word at 112.
    EXPECT_EQ(readAt<int32_t>(record, 0), isPs5);
    EXPECT_STREQ(reinterpret_cast<const char*>(record + 4), con.nickname.c_str());
    EXPECT_EQ(memcmp(record + 68, kMac.data(), 6), 0);
    EXPECT_EQ(readAt<uint16_t>(record, 74), 0);
    EXPECT_EQ(memcmp(record + 76, kRegistKey.data(), 16), 0);
    EXPECT_EQ(memcmp(record + 92, kRpKey.data(), 16), 0);
    EXPECT_EQ(readAt<uint32_t>(record, 108), 2u);
    EXPECT_EQ(readAt<uint32_t>(record, 112), 0u);
    EXPECT_EQ(server_->attempts().at(0).outcome, sim::RegistAttempt::Outcome::Registered);
    server_.reset();
  }
}

TEST_F(PairingTest, HostEndingARegistrationInTheSearchHearsCanceledOnce) {
  sim::RegistConsole con = console(1000100);
  // With no answer the registration stays in its search, which leaves time to end it from outside.
  con.answerSearch = false;
  startServer(con);
  HostCallbacks host;
  PendingRegistration* registration =
      h20(address_.text().c_str(), 1, kAccountId.data(), static_cast<int32_t>(kPin), HostCallbacks::onResult,
          HostCallbacks::onEvent, &host);
  ASSERT_NE(registration, nullptr);
  // Waits until the console has received a search packet, so that h21 interrupts a running search
  // and not one that has yet to begin.
  ASSERT_TRUE(recorder_.waitForCount(sim::Transport::Udp, sim::kRegistPort, 1, std::chrono::seconds(5)));
  h21(registration);
  // Checked right after h21, so the cancellation must have been delivered before it returned. The
  // one-element vector also rules out a second result.
  EXPECT_EQ(host.results, std::vector<int32_t>{-2});
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0], std::make_tuple(9, -2, std::string("Registration canceled")));
}

TEST_F(PairingTest, SynchronousPairing) {
  startServer(console(1000100));
  PairingResult result;
  // The fill is neither zero nor a terminator, so a byte that h04 leaves untouched is noticed by
  // the checks below.
  memset(&result, 0x7e, sizeof result);
  // This export takes the account id as Base64 text, while h20 takes the eight raw bytes.
  ASSERT_EQ(h04(address_.text().c_str(), kAccountIdBase64, static_cast<int32_t>(kPin), 1, &result), 0);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&result);
  EXPECT_EQ(readAt<int32_t>(bytes, 0), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 4), "0a:1b:2c:3d:4e:5f");
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 68), "PS5-SIM");
  EXPECT_EQ(memcmp(bytes + 196, kRegistKey.data(), 16), 0);
  EXPECT_EQ(memcmp(bytes + 212, kRpKey.data(), 16), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 228), "");
  // Everything after the texts' terminators was zeroed.
  EXPECT_EQ(bytes[4 + 18], 0);
  EXPECT_EQ(bytes[483], 0);

  // A wrong PIN: the console refuses and the host reads the registration's failure text.
  memset(&result, 0x7e, sizeof result);
  EXPECT_EQ(h04(address_.text().c_str(), kAccountIdBase64, 11112222, 1, &result), -1);
  EXPECT_EQ(result.status, -1);
  EXPECT_STREQ(result.message, "Registration failed (check PIN / PSN Account ID / PS5 IP)");
  // The record was filled again before this call, so an empty text shows that a failure clears the
  // fields as well.
  EXPECT_STREQ(result.macText, "");
}

TEST_F(PairingTest, SynchronousPairingGivesUpAtItsLimit) {
  sim::RegistConsole con = console(1000100);
  // The console never answers, so the 150 ms limit passed below is what ends the call.
  con.answerSearch = false;
  startServer(con);
  PairingResult result;
  const int32_t status =
      bridge::pairConsole(address_.text().c_str(), kAccountIdBase64, static_cast<int32_t>(kPin), 1, &result,
                          std::chrono::milliseconds(150));
  // Running into the limit has its own status, -4, so a host can tell it from a registration that
  // failed by itself with -1.
  EXPECT_EQ(status, -4);
  EXPECT_EQ(result.status, -4);
  EXPECT_STREQ(result.message,
               "Het thoi gian cho ghep noi PS5 (20s). Hay kiem tra IP PS5 va ma PIN 8 so con hieu luc.");

  // A registration that gives up sooner reports its own failure.
  const int32_t failed =
      bridge::pairConsole(address_.text().c_str(), kAccountIdBase64, static_cast<int32_t>(kPin), 1, &result,
                          std::chrono::milliseconds(5000), kShortTimeoutMs);
  EXPECT_EQ(failed, -1);
  EXPECT_STREQ(result.message, "Registration failed (check PIN / PSN Account ID / PS5 IP)");
}

}  // namespace
