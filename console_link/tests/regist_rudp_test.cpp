// The registration of the internet path over reliable UDP against the simulated console: the
// console's keys for a PS5 and a PS4 with the local address in the HOST line, the exchange closed
// with Ack -> Finish, a silent console, a Finish that never comes, loss both ways, and no secret
// in any log line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "console_link/core/internet/rudp.h"
#include "console_link/core/regist/regist.h"
#include "console_link/tests/rudp_console_fixture.h"
#include "testing/console_sim/fault_hooks.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/rudp_console.h"

namespace {

using core::RegistEventType;

// Runs complete registrations over reliable UDP on loopback, with a simulated console as the other
// end. A test calls start() to build the console and the transport, changes the console's faults
// if it wants to, and then calls runRegist(), which returns when the registration has ended. After
// that it reads outcome_, the captured log and the console's own records. The console and the
// request get the same account id and the same psn_ values, which is what lets the two sides agree
// on keys.
constexpr std::array<uint8_t, 8> kAccountId = {0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98};
using test_support::kRegistKey;
using test_support::kRpKey;

struct Outcome {
  std::mutex mutex;
  std::vector<RegistEventType> events;
  core::RegisteredHost host{};

  // The lock covers both fields while the callback writes them. The tests read them without it,
  // after regist_fini has returned.
  static void callback(const core::RegistEvent* event, void* user) {
    auto* self = static_cast<Outcome*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->events.push_back(event->type);
    // The host is copied out of the event. An event without a host, such as a failure, leaves the
    // earlier copy in place.
    if (event->registered_host) self->host = *event->registered_host;
  }
};

class RegistRudpTest : public test_support::RudpConsoleFixture {
 protected:
  void SetUp() override { core::log_init(&log_, core::kLogAll, sim::LogCapture::callback, &logs_); }
  void TearDown() override {
    // The transport goes first and the console after it, the reverse of the order in start().
    core::rudp_fini(rudp_);
    console_.reset();
  }

  // A console of `target` and the transport on a UDP socket connected to it.
  void start(int32_t target, sim::RudpPeerSettings peerSettings = {}) {
    sim::RudpConsoleSettings settings;
    settings.console.target = target;
    settings.console.accountId = kAccountId;
    settings.psn = psn_;
    // emplace replaces the console of an earlier round, so start() can be called repeatedly in one
    // test. The old rudp_ must have been ended before that, because its pointer is overwritten
    // below.
    console_.emplace(loop_, recorder_, address_.text(), *consoleConstants_, settings, peerSettings);

    int sock = connectedSocket();
    ASSERT_GE(sock, 0);
    rudp_ = core::rudp_init(&sock, &log_);
    ASSERT_NE(rudp_, nullptr);
    // Shortens the wait for an answer, so that the tests with a silent or lossy console finish
    // quickly.
    rudp_->recv_timeout_ms = 300;
  }

  core::HolepunchRegistInfo registInfo() const {
    core::HolepunchRegistInfo info{};
    // The sizes come from the destination fields, so the synthetic values must be at least that
    // long.
    memcpy(info.value_a, psn_.valueA.data(), sizeof info.value_a);
    memcpy(info.value_b, psn_.valueB.data(), sizeof info.value_b);
    memcpy(info.custom_data1, psn_.customData1.data(), sizeof info.custom_data1);
    snprintf(info.local_addr, sizeof info.local_addr, "%s", psn_.localAddress.c_str());
    return info;
  }

  // Runs one registration of the internet path to its end.
  void runRegist(int32_t target) {
    const core::HolepunchRegistInfo psn = registInfo();
    core::RegistInfo info{};
    info.target = target;
    memcpy(info.psn_account_id, kAccountId.data(), kAccountId.size());
    // The request only points to psn, so psn has to live until regist_fini has returned.
    info.holepunch_regist_info = &psn;
    // The transport is lent to the registration. The fixture still owns it and ends it in the test
    // or in TearDown.
    info.rudp = rudp_;
    core::Regist regist{};
    ASSERT_EQ(core::regist_start(&regist, &log_, &info, Outcome::callback, &outcome_),
              core::ErrorCode::Success);
    core::regist_fini(&regist);
  }

  void expectNoSecretLogged() {
    // Comparing with an empty string makes a failure print the offending line.
    EXPECT_EQ(logs_.lineWithSecret(kRegistKey), "");
    EXPECT_EQ(logs_.lineWithSecret(kRpKey), "");
    EXPECT_EQ(logs_.lineWithSecret(kAccountId), "");
    EXPECT_EQ(logs_.lineWithSecret(psn_.valueA), "");
  }

  const sim::PsnRegistValues psn_ = sim::makeSyntheticPsnRegistValues("regist-rudp-test", "198.51.100.23");
  sim::LogCapture logs_;
  core::Log log_{};
  core::Rudp* rudp_ = nullptr;
  Outcome outcome_;
};

TEST_F(RegistRudpTest, ReturnsTheConsolesKeysAndClosesWithFinish) {
  for (int32_t target : {1000100, 1000}) {
    SCOPED_TRACE(target);
    // Both targets share one fixture, and events left from the first round would break the
    // comparison with a single Succeeded.
    outcome_.events.clear();
    logs_.clear();
    start(target);
    runRegist(target);
    ASSERT_EQ(outcome_.events, std::vector<RegistEventType>{RegistEventType::Succeeded}) << logs_.dump();
    EXPECT_EQ(memcmp(outcome_.host.regist_key, kRegistKey.data(), 16), 0);
    EXPECT_EQ(memcmp(outcome_.host.rp_key, kRpKey.data(), 16), 0);
    EXPECT_STREQ(outcome_.host.console_nickname, "PS5-SIM");

    const auto attempts = console_->registrations();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].outcome, sim::RegistAttempt::Outcome::Registered);
    EXPECT_EQ(attempts[0].field("HOST"), psn_.localAddress);
    // The path must start at index 5, right after "POST ".
    EXPECT_EQ(
        attempts[0].requestLine.find(target == 1000100 ? "/sie/ps5/rp/sess/rgst" : "/sie/ps4/rp/sess/rgst"),
        5u);
    // The console sends its Finish on its own time, so the count may still be zero when
    // runRegist() returns.
    EXPECT_TRUE(console_->peer().waitFor([&] { return console_->peer().finishesSent() == 1; },
                                         std::chrono::seconds(5)));
    for (const auto& handshake : console_->peer().handshakes())
      EXPECT_EQ(handshake.problem, "") << handshake.type;
    for (const char* line : {"REGIST - Starting RUDP session", "Regist successfully received response"})
      EXPECT_TRUE(logs_.contains(line)) << line;
    EXPECT_FALSE(logs_.contains("REGIST - Failed to finish rudp, continuing..."));
    expectNoSecretLogged();
    // Ends this round's transport before the next start() overwrites the pointer. The null keeps
    // TearDown from ending the same transport again.
    core::rudp_fini(rudp_);
    rudp_ = nullptr;
  }
}

TEST_F(RegistRudpTest, ASilentConsoleFailsAfterThreeInits) {
  sim::RudpPeerSettings silent;
  // The console receives the Init messages but does not answer, so the registration fails at its
  // first step. It still records them, which gives the count of three below.
  silent.answerInit = false;
  start(1000100, silent);
  runRegist(1000100);
  EXPECT_EQ(outcome_.events, std::vector<RegistEventType>{RegistEventType::Failed});
  EXPECT_TRUE(logs_.contains("REGIST - Failed to init rudp"));
  EXPECT_TRUE(logs_.contains("Could not receive correct RUDP message after 3 tries"));
  EXPECT_TRUE(console_->peer().waitFor([&] { return console_->peer().handshakes().size() == 3; },
                                       std::chrono::seconds(5)));
}

TEST_F(RegistRudpTest, AMissingFinishOnlyWarns) {
  sim::RudpPeerSettings noFinish;
  // By the time the Finish is due the keys have already arrived, so its absence costs a warning
  // and not the result.
  noFinish.answerFinish = false;
  start(1000100, noFinish);
  runRegist(1000100);
  EXPECT_EQ(outcome_.events, std::vector<RegistEventType>{RegistEventType::Succeeded});
  EXPECT_TRUE(logs_.contains("REGIST - Failed to finish rudp, continuing..."));
}

// A fifth of the datagrams lost each way, from fixed seeds: every run either registers or fails
// on a step whose tries ran out, never anything else.
TEST_F(RegistRudpTest, LossBothWaysEndsWithinTheTries) {
  int registered = 0;
  for (uint32_t seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE(seed);
    outcome_.events.clear();
    logs_.clear();
    start(1000100);
    // The faults are set after start() and before the registration sends anything. The receive
    // side uses seed + 100, for instance 1 and 101, so the two directions do not lose datagrams in
    // the same pattern.
    console_->peer().faults().setPolicy(sim::FaultHooks::randomPolicy(seed, 0.2, 0, 0));
    console_->peer().faults().setReceivePolicy(sim::FaultHooks::randomReceivePolicy(seed + 100, 0.2, 0, 0));
    runRegist(1000100);
    // Whatever was lost, the caller hears of exactly one result.
    ASSERT_EQ(outcome_.events.size(), 1u);
    if (outcome_.events[0] == RegistEventType::Succeeded) {
      registered++;
      EXPECT_EQ(memcmp(outcome_.host.rp_key, kRpKey.data(), 16), 0);
    } else {
      EXPECT_EQ(outcome_.events[0], RegistEventType::Failed);
      EXPECT_TRUE(logs_.contains("Could not receive correct RUDP message after 3 tries")) << logs_.dump();
    }
    expectNoSecretLogged();
    core::rudp_fini(rudp_);
    rudp_ = nullptr;
  }
  // Without this the test would also pass if every seed ended in failure.
  EXPECT_GT(registered, 0);
}

}  // namespace
