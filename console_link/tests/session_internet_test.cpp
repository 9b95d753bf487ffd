// The session thread's internet-path steps against the simulated console over reliable UDP: the
// transport taken over from the holepunch session with the PSN registration that gives the
// session its keys (and its failures), the outcome events of that registration, the session
// request's exchange, the switch's wait, and the transport released once by session_fini.
#include "console_link/core/session/session_internet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "console_link/core/crypto/rpcrypt.h"
#include "console_link/core/internet/holepunch_session.h"
#include "console_link/core/internet/rudp.h"
#include "console_link/core/regist/regist.h"
#include "console_link/core/session/ctrl.h"
#include "console_link/core/session/session.h"
#include "console_link/tests/rudp_console_fixture.h"
#include "testing/console_sim/fault_hooks.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/rudp_console.h"
#include "testing/test_support/network_lab.h"

namespace core {
namespace {

constexpr std::array<uint8_t, 8> kAccountId = {0x31, 0x42, 0x53, 0x64, 0x75, 0x86, 0x97, 0xa8};
using test_support::kRegistKey;
using test_support::kRpKey;

struct Events {
  static void callback(const SessionEvent* event, void* user) {
    auto* self = static_cast<Events*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->events.push_back(*event);
  }
  std::vector<SessionEvent> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<SessionEvent> events;
};

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Polls done() every 10 ms until it holds; false after the limit.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    usleep(10'000);
  }
  return true;
}

bool ctrlFailed(Session* session) {
  mutex_lock(&session->state_mutex);
  const bool failed = session->ctrl_failed;
  mutex_unlock(&session->state_mutex);
  return failed;
}

class SessionInternetTest : public test_support::RudpConsoleFixture {
 protected:
  void SetUp() override { log_init(&log_, kLogAll, sim::LogCapture::callback, &logs_); }
  void TearDown() override { endSession(); }

  // Stops the control channel when it runs, then finalises the session and drops the console.
  void endSession() {
    stopControl();
    if (session_) session_fini(session_.get());
    session_.reset();
    console_.reset();
    logs_.clear();
    events_.events.clear();
  }

  // A console, and a session of the internet path whose holepunch session holds a UDP socket
  // connected to it and the PSN values the console expects.
  void start(bool ps5, bool auto_regist = false, std::optional<sim::HttpAnswer> registAnswer = std::nullopt) {
    sim::RudpConsoleSettings settings;
    settings.console.target = ps5 ? 1000100 : 1000;
    settings.console.accountId = kAccountId;
    settings.console.answerOverride = registAnswer;
    settings.psn = psn_;
    settings.expectHost = expectHost_;
    console_.emplace(loop_, recorder_, address_.text(), *consoleConstants_, settings);

    holepunch_ = std::make_unique<HolepunchSession>();
    ASSERT_EQ(holepunch_session_init(holepunch_.get(), &log_), ErrorCode::Success);
    holepunch_->ctrl_sock = connectedSocket();
    memcpy(holepunch_->regist_value_a, psn_.valueA.data(), 16);
    memcpy(holepunch_->regist_value_b, psn_.valueB.data(), 16);
    memcpy(holepunch_->custom_data1, psn_.customData1.data(), 16);
    snprintf(holepunch_->local_addr, sizeof holepunch_->local_addr, "%s", psn_.localAddress.c_str());

    SessionConnectInfo info{};
    info.ps5 = ps5;
    info.auto_regist = auto_regist;
    info.holepunch_session = holepunch_.get();
    info.video_profile = {1280, 720, 60, 10000, Codec::H264};
    memcpy(info.psn_account_id, kAccountId.data(), kAccountId.size());
    session_ = std::make_unique<Session>();
    ASSERT_EQ(session_init(session_.get(), &info, &log_), ErrorCode::Success);
    session_->event_cb = Events::callback;
    session_->event_cb_user = &events_;
  }

  bool internetStart(uint64_t timeout_ms = 5000) {
    mutex_lock(&session_->state_mutex);
    const bool go_on = session_internet_start(session_.get(), timeout_ms);
    mutex_unlock(&session_->state_mutex);
    return go_on;
  }

  // The session request over the transport and the payload keys; Success or the request's failure.
  ErrorCode request() {
    mutex_lock(&session_->state_mutex);
    ErrorCode err = session_request(session_.get(), nullptr);
    if (err == ErrorCode::Success)
      err = rpcrypt_init_auth(&session_->rpcrypt, session_->target, session_->nonce, session_->rp_key);
    mutex_unlock(&session_->state_mutex);
    return err;
  }

  // Starts the control channel's thread; true once the console has the feature requests that
  // follow its session id (false after `limit`, or when the channel failed first).
  bool startControl(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (ctrl_start(&session_->ctrl) != ErrorCode::Success) return false;
    ctrlRunning_ = true;
    sim::ControlConsole& control = console_->control();
    control.waitFor(
        [&] {
          return !control.clientMessages(sim::ctrl::kFeaturesDone).empty() || ctrlFailed(session_.get());
        },
        limit);
    return !control.clientMessages(sim::ctrl::kFeaturesDone).empty() && !ctrlFailed(session_.get());
  }

  // A session of the console's kind with its control channel up over the transport.
  void openControl(bool ps5) {
    start(ps5);
    ASSERT_TRUE(internetStart()) << logs_.dump();
    ASSERT_EQ(request(), ErrorCode::Success) << logs_.dump();
    ASSERT_TRUE(startControl()) << logs_.dump();
  }

  // The connect request's path, and every client message sound with the first payload at
  // firstCounter.
  void expectConnect(const std::string& path, uint64_t firstCounter) {
    const auto connects = console_->control().connectRequests();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].line.path, path);
    const auto messages = console_->control().clientMessages();
    ASSERT_FALSE(messages.empty());
    for (const auto& message : messages) EXPECT_EQ(message.problem, "") << std::hex << message.type;
    EXPECT_EQ(firstPayloadCounter(), firstCounter);
  }

  void stopControl() {
    if (!ctrlRunning_) return;
    ctrl_stop(&session_->ctrl);
    ctrl_join(&session_->ctrl);
    ctrlRunning_ = false;
  }

  // The client counter of the first control message with a payload, as the console decrypted it.
  std::optional<uint64_t> firstPayloadCounter() {
    for (const auto& message : console_->control().clientMessages())
      if (message.counter) return message.counter;
    return std::nullopt;
  }

  // Ended by the console: the channel's failure with quit reason 7.
  void expectEndedByTheConsole() {
    EXPECT_TRUE(waitUntil([&] { return ctrlFailed(session_.get()); }, std::chrono::seconds(5)));
    EXPECT_EQ(session_->quit_reason, QuitReason::CtrlUnknown);
  }

  // One round of the session request and the control channel on a lossy path: either gets
  // through, or fails as an exchange whose tries ran out (the request with quit reason 2, the
  // control connect with 8). True when the channel came up.
  bool lossyRound(uint64_t recv_timeout_ms = 300) {
    session_->rudp->recv_timeout_ms = recv_timeout_ms;
    if (request() != ErrorCode::Success) {
      EXPECT_EQ(session_->quit_reason, QuitReason::SessionRequestUnknown);
      EXPECT_TRUE(logs_.contains("Could not receive correct RUDP message after 3 tries")) << logs_.dump();
      return false;
    }
    if (!startControl(std::chrono::seconds(20))) {
      EXPECT_TRUE(ctrlFailed(session_.get()));
      EXPECT_EQ(session_->quit_reason, QuitReason::CtrlConnectFailed) << logs_.dump();
      return false;
    }
    for (const auto& message : console_->control().clientMessages()) EXPECT_EQ(message.problem, "");
    return true;
  }

  size_t buffered() {
    RudpSendBuffer& buffer = session_->rudp->send_buffer;
    mutex_lock(&buffer.mutex);
    const size_t count = buffer.count;
    mutex_unlock(&buffer.mutex);
    return count;
  }

  uint16_t nextCounter() {
    mutex_lock(&session_->rudp->counter_mutex);
    const uint16_t counter = session_->rudp->local_counter;
    mutex_unlock(&session_->rudp->counter_mutex);
    return counter;
  }

  std::string expectHost_;  // what the console checks in the session request's Host
  const sim::PsnRegistValues psn_ = sim::makeSyntheticPsnRegistValues("session-internet-test", "203.0.113.9");
  sim::LogCapture logs_;
  Log log_{};
  Events events_;
  std::unique_ptr<HolepunchSession> holepunch_;
  std::unique_ptr<Session> session_;
  bool ctrlRunning_ = false;
};

TEST_F(SessionInternetTest, RegistrationGivesTheSessionItsKeys) {
  struct Case {
    bool ps5, auto_regist;
    std::vector<SessionEventType> events;
  };
  const Case cases[] = {
      {true, false, {}},
      {false, false, {SessionEventType::ServerNickname}},
      {true, true, {SessionEventType::RegistDone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ps5 " << c.ps5 << " auto " << c.auto_regist);
    start(c.ps5, c.auto_regist);
    const int ctrl = holepunch_->ctrl_sock;
    ASSERT_TRUE(internetStart()) << logs_.dump();
    ASSERT_NE(session_->rudp, nullptr);
    EXPECT_EQ(holepunch_->ctrl_sock, -1);  // the transport owns the socket now
    EXPECT_TRUE(session_->psn_regist_succeeded);
    EXPECT_EQ(memcmp(session_->regist_key, kRegistKey.data(), 16), 0);
    EXPECT_EQ(memcmp(session_->rp_key, kRpKey.data(), 16), 0);
    EXPECT_EQ(session_->quit_reason, QuitReason::None);
    EXPECT_TRUE(logs_.contains("PS5-SIM successfully registered for Remote Play"));
    EXPECT_EQ(console_->registrations().at(0).field("HOST"), psn_.localAddress);

    const std::vector<SessionEvent> events = events_.all();
    ASSERT_EQ(events.size(), c.events.size());
    if (!events.empty()) {
      EXPECT_EQ(events[0].type, c.events[0]);
      if (events[0].type == SessionEventType::RegistDone) {
        EXPECT_EQ(memcmp(events[0].registered_host.regist_key, kRegistKey.data(), 16), 0);
      } else {
        EXPECT_STREQ(events[0].server_nickname.nickname, "PS5-SIM");
      }
    }
    EXPECT_EQ(logs_.lineWithSecret(kRegistKey), "");
    EXPECT_EQ(logs_.lineWithSecret(kRpKey), "");

    session_fini(session_.get());
    session_.reset();
    EXPECT_FALSE(isOpen(ctrl));
    events_.events.clear();
    logs_.clear();
  }
}

TEST_F(SessionInternetTest, ARefusedRegistrationEndsTheSession) {
  start(true, false, sim::HttpAnswer{403, "Forbidden", {{"RP-Application-Reason", "0x80108b09"}}});
  EXPECT_FALSE(internetStart());
  EXPECT_EQ(session_->quit_reason, QuitReason::PsnRegistFailed);
  EXPECT_TRUE(session_->should_stop);
  EXPECT_TRUE(logs_.contains("PSN regist failed, exiting..."));
  EXPECT_TRUE(events_.all().empty());
}

TEST_F(SessionInternetTest, ASilentConsoleFailsTheRegistrationAfterTheWait) {
  start(true);
  sim::RudpPeerSettings silent = console_->peer().settings();
  silent.answerInit = false;
  console_->peer().setSettings(silent);
  // The registration outlives the wait and is finished before the step ends: its failure ends the
  // session.
  EXPECT_FALSE(internetStart(100));
  EXPECT_FALSE(session_->psn_regist_succeeded);
  EXPECT_EQ(session_->quit_reason, QuitReason::PsnRegistFailed);
  EXPECT_TRUE(logs_.contains("REGIST - Failed to init rudp"));
}

TEST_F(SessionInternetTest, SessionRequestOverTheTransport) {
  start(true);
  ASSERT_TRUE(internetStart());
  uint16_t counter = 0;
  ASSERT_EQ(session_request_rudp_start(session_.get(), &counter), ErrorCode::Success);
  const std::string request =
      "GET /sie/ps5/rp/sess/init HTTP/1.1\r\nHost: 127.0.0.1:9295\r\nUser-Agent: remoteplay Windows\r\n"
      "Connection: close\r\nContent-Length: 0\r\nRP-Registkey: 7f1e2d3c4b5a69788796a5b4c3d2e1f0\r\n"
      "Rp-Version: 1.0\r\n\r\n";
  char buf[512];
  size_t header_size = 0;
  size_t received = 0;
  ASSERT_EQ(session_request_rudp_exchange(session_.get(), &counter, request.data(), request.size(), buf,
                                          sizeof buf, &header_size, &received),
            ErrorCode::Success);
  EXPECT_EQ(std::string(buf, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(std::string(buf, header_size).find("RP-Nonce: "), std::string::npos);
  EXPECT_TRUE(console_->peer().waitFor([&] { return console_->peer().finishesSent() == 2; },
                                       std::chrono::seconds(5)));
  EXPECT_FALSE(logs_.contains("Failed to finish rudp"));
  EXPECT_TRUE(logs_.contains("SESSION START THREAD - Starting RUDP session"));
  EXPECT_EQ(logs_.lineWithSecret(kRegistKey), "");  // the dumps of the request leave the key out
}

TEST_F(SessionInternetTest, SessionRequestNamesTheConsoleAddressAndControlPort) {
  for (const bool ps5 : {true, false}) {
    SCOPED_TRACE(testing::Message() << "ps5 " << ps5);
    expectHost_ = "198.51.100.23:40123";
    start(ps5);
    snprintf(holepunch_->console_addr, sizeof holepunch_->console_addr, "198.51.100.23");
    holepunch_->console_port_ctrl = 40123;
    ASSERT_TRUE(internetStart()) << logs_.dump();
    mutex_lock(&session_->state_mutex);
    const ErrorCode err = session_request(session_.get(), nullptr);
    mutex_unlock(&session_->state_mutex);
    ASSERT_EQ(err, ErrorCode::Success) << logs_.dump();
    EXPECT_STREQ(session_->hostname, "198.51.100.23");
    EXPECT_EQ(session_->quit_reason, QuitReason::None);
    const auto requests = console_->sessionRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].outcome, sim::SessionRequestRecord::Outcome::Accepted);
    EXPECT_TRUE(requests[0].problems.empty());
    EXPECT_EQ(requests[0].line.path, ps5 ? "/sie/ps5/rp/sess/init" : "/sie/ps4/rp/sess/init");
    EXPECT_TRUE(console_->peer().waitFor([&] { return console_->peer().finishesSent() == 2; },
                                         std::chrono::seconds(5)));
    EXPECT_EQ(logs_.lineWithSecret(kRegistKey), "");
    endSession();
  }
}

TEST_F(SessionInternetTest, ASilentConsoleFailsTheSessionRequest) {
  start(true);
  ASSERT_TRUE(internetStart());
  sim::RudpPeerSettings silent = console_->peer().settings();
  silent.answerInit = false;
  console_->peer().setSettings(silent);
  session_->rudp->recv_timeout_ms = 50;
  mutex_lock(&session_->state_mutex);
  EXPECT_NE(session_request(session_.get(), nullptr), ErrorCode::Success);
  mutex_unlock(&session_->state_mutex);
  EXPECT_EQ(session_->quit_reason, QuitReason::SessionRequestUnknown);
  EXPECT_TRUE(logs_.contains("SESSION START THREAD - Failed to init rudp"));
}

// The control channel over the transport, from a session whose request succeeded: the connect,
// the console's session id with the feature requests it starts, heartbeat replies, the end by the
// console's Finish.
TEST_F(SessionInternetTest, ControlChannelOverTheTransport) {
  ASSERT_NO_FATAL_FAILURE(openControl(true));
  sim::ControlConsole& control = console_->control();
  // A PS5 on this path sends its first message one counter value past the connect's five.
  expectConnect("/sie/ps5/rp/sess/ctrl", 6);
  mutex_lock(&session_->state_mutex);
  EXPECT_TRUE(session_->ctrl_session_id_received);
  mutex_unlock(&session_->state_mutex);

  // A heartbeat is answered at once, and from then on a reply goes out every 4,950 ms by itself.
  ASSERT_TRUE(console_->send(sim::ctrl::heartbeatRequest(), 0x12));
  EXPECT_TRUE(control.waitFor([&] { return control.clientMessages(sim::ctrl::kHeartbeatReply).size() >= 3; },
                              std::chrono::seconds(20)));
  const auto replies = control.clientMessages(sim::ctrl::kHeartbeatReply);
  ASSERT_GE(replies.size(), 3u);
  for (size_t i = 1; i < 3; i++)
    EXPECT_GE(replies[i].at - replies[i - 1].at, std::chrono::milliseconds(4900));

  // The console's Finish ends the channel with quit reason 7.
  control.close();
  expectEndedByTheConsole();
  EXPECT_TRUE(logs_.contains("Received rudp finish message, stopping ctrl."));
  EXPECT_EQ(logs_.lineWithSecret(kRegistKey), "");
}

// Every subtype that carries control messages delivers them, and each is acknowledged; the
// largest control message (512 bytes) arrives whole.
TEST_F(SessionInternetTest, ControlMessagesOfEachSubtypeAndTheLargest) {
  ASSERT_NO_FATAL_FAILURE(openControl(true));
  sim::ControlConsole& control = console_->control();

  const auto replies = [&] { return control.clientMessages(sim::ctrl::kHeartbeatReply).size(); };
  size_t expected = replies();
  for (const uint8_t subtype : {0x02, 0x12, 0x26, 0x36}) {
    SCOPED_TRACE(testing::Message() << "subtype " << int{subtype});
    ASSERT_TRUE(console_->send(sim::ctrl::heartbeatRequest(), subtype));
    expected++;
    EXPECT_TRUE(control.waitFor([&] { return replies() >= expected; }, std::chrono::seconds(5)));
    EXPECT_TRUE(console_->peer().waitFor([&] { return console_->peer().pendingControl() == 0; },
                                         std::chrono::seconds(5)));
  }

  // 8 bytes of header and 504 of payload.
  ASSERT_TRUE(console_->send(sim::ctrl::raw(sim::ctrl::kHeartbeatRequest, std::vector<uint8_t>(504, 0x5a))));
  expected++;
  EXPECT_TRUE(control.waitFor([&] { return replies() >= expected; }, std::chrono::seconds(5)))
      << logs_.dump();
  EXPECT_TRUE(logs_.contains("Ctrl received Heartbeat request with non-empty payload"));
  EXPECT_TRUE(console_->peer().waitFor([&] { return console_->peer().pendingControl() == 0; },
                                       std::chrono::seconds(5)));
  EXPECT_FALSE(ctrlFailed(session_.get()));
  for (const auto& message : control.clientMessages()) EXPECT_EQ(message.problem, "");
}

// A fifth of the datagrams lost each way, from fixed seeds, once the keys are there: the session
// request and the control channel either get through or fail as exchanges whose tries ran out.
TEST_F(SessionInternetTest, LossBothWaysEndsWithinTheTries) {
  int connected = 0;
  for (uint32_t seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    start(true);
    const int ctrlSock = holepunch_->ctrl_sock;
    ASSERT_TRUE(internetStart());
    console_->peer().faults().setPolicy(sim::FaultHooks::randomPolicy(seed, 0.2, 0, 0));
    console_->peer().faults().setReceivePolicy(sim::FaultHooks::randomReceivePolicy(seed + 100, 0.2, 0, 0));
    connected += lossyRound() ? 1 : 0;
    stopControl();
    EXPECT_EQ(logs_.lineWithSecret(kRegistKey), "");
    endSession();
    EXPECT_FALSE(isOpen(ctrlSock));
  }
  EXPECT_GT(connected, 0);
}

// Receives that keep failing (the console is gone: each send comes back as an error) end the
// channel with quit reason 7 once the give-up time has passed since the first.
TEST_F(SessionInternetTest, ControlChannelGivesUpAfterFailedReceives) {
  start(true);
  ASSERT_TRUE(internetStart());
  ASSERT_EQ(request(), ErrorCode::Success) << logs_.dump();
  session_->ctrl.rudp_give_up_ms = 300;
  ASSERT_TRUE(startControl()) << logs_.dump();

  console_.reset();
  ASSERT_EQ(ctrl_goto_bed(&session_->ctrl), ErrorCode::Success);
  EXPECT_TRUE(waitUntil([&] { return ctrlFailed(session_.get()); }, std::chrono::seconds(10)))
      << logs_.dump();
  EXPECT_EQ(session_->quit_reason, QuitReason::CtrlUnknown);
  EXPECT_TRUE(logs_.contains("Failed to receive Rudp ctrl packet, skipping it"));
  EXPECT_TRUE(logs_.contains("Failed to receive Rudp ctrl packets for 300 ms, giving up"));
}

TEST_F(SessionInternetTest, SwitchWaitsForTheAcknowledgement) {
  start(true);
  ASSERT_TRUE(internetStart());
  mutex_lock(&session_->state_mutex);
  EXPECT_FALSE(session_switch_to_stream_connection(session_.get(), 50));
  EXPECT_TRUE(logs_.contains("Failed to receive switch to stream connection ack!"));
  session_->stream_switch_acked = true;
  EXPECT_TRUE(session_switch_to_stream_connection(session_.get(), 50));
  mutex_unlock(&session_->state_mutex);
  EXPECT_TRUE(
      logs_.contains("Received Switch to Stream Connection Ack... Switching to Stream Connection now"));
}

// A PS4's control channel over the transport: its own path, its first message at counter 4 (the
// PS5's extra value is not taken), a heartbeat answered, and the console's Finish ending it.
TEST_F(SessionInternetTest, ControlChannelOfAPs4OverTheTransport) {
  ASSERT_NO_FATAL_FAILURE(openControl(false));
  sim::ControlConsole& control = console_->control();
  expectConnect("/sie/ps4/rp/sess/ctrl", 4);

  ASSERT_TRUE(console_->send(sim::ctrl::heartbeatRequest()));
  EXPECT_TRUE(control.waitFor([&] { return !control.clientMessages(sim::ctrl::kHeartbeatReply).empty(); },
                              std::chrono::seconds(5)));
  control.close();
  expectEndedByTheConsole();
}

// What the client sends on the open channel stays in its send buffer, resent, until the console
// acknowledges it: by an Ack, or by the acknowledged counter that its control messages of
// subtypes 0x12 and 0x26 carry.
TEST_F(SessionInternetTest, ConsoleAcknowledgementsEmptyTheSendBuffer) {
  const std::optional<uint8_t> carriers[] = {std::nullopt, 0x12, 0x26};  // none: an Ack
  for (const std::optional<uint8_t>& carrier : carriers) {
    SCOPED_TRACE(testing::Message() << "subtype " << (carrier ? int{*carrier} : 0x24));
    start(true);
    sim::RudpPeerSettings withheld = console_->peer().settings();
    withheld.ackMode = sim::RudpPeerSettings::AckMode::Withhold;
    console_->peer().setSettings(withheld);
    ASSERT_TRUE(internetStart());
    ASSERT_EQ(request(), ErrorCode::Success) << logs_.dump();
    ASSERT_TRUE(startControl()) << logs_.dump();

    // Nothing of the channel is acknowledged yet: the client's messages wait and are resent.
    EXPECT_GT(buffered(), 0u);
    EXPECT_TRUE(waitUntil([&] { return logs_.contains("rudp Send Buffer re-sending packet with seqnum"); },
                          std::chrono::seconds(5)));
    if (carrier) {
      // A message that the client does not answer, so nothing new is buffered after it.
      ASSERT_TRUE(console_->send(sim::ctrl::displayState(0), *carrier));
    } else {
      console_->peer().sendAck(nextCounter());
    }
    EXPECT_TRUE(waitUntil([&] { return buffered() == 0; }, std::chrono::seconds(5))) << logs_.dump();
    EXPECT_FALSE(ctrlFailed(session_.get()));
    endSession();
  }
}

// The same exchanges across the kernel's loss: in a network namespace of the test's own, an
// nftables rule drops a fifth of the datagrams each way at random (`numgen random`), from the
// registration on. Each round gets through or fails as an exchange whose tries ran out; the
// transport's socket is closed once.
TEST_F(SessionInternetTest, KernelLossBothWaysInANamespace) {
  if (const std::string why = test_support::NetworkLab::unavailable(); !why.empty())
    GTEST_SKIP() << "network namespaces unavailable: " << why;
  test_support::NetworkLab lab;
  test_support::NetworkNamespace& ns = lab.add("rudp");
  lab.fence();
  int connected = 0;
  int rounds = 0;
  uint64_t dropped = 0;
  for (; rounds < 12 && connected < 2; rounds++) {
    SCOPED_TRACE(testing::Message() << "round " << rounds);
    ns.enter([&] { start(true); });
    ASSERT_TRUE(console_);
    const int ctrlSock = holepunch_->ctrl_sock;
    const std::string port = std::to_string(console_->peer().port());
    ns.run({"nft", "add", "table", "inet", "corvel_loss"});
    // Dropped on arrival, as the network would lose them (a drop on the way out would fail the
    // send instead).
    ns.run({"nft", "add", "chain", "inet", "corvel_loss", "in",
            "{ type filter hook input priority 0; policy accept; }"});
    for (const char* way : {"dport", "sport"})
      ns.run({"nft", "add", "rule", "inet", "corvel_loss", "in", "udp", way, port, "numgen", "random", "mod",
              "5", "==", "0", "counter", "drop"});

    // The registration's three tries of a second each for every step fit the wait.
    if (!internetStart(20'000)) {
      EXPECT_EQ(session_->quit_reason, QuitReason::PsnRegistFailed);
      EXPECT_TRUE(logs_.contains("Could not receive correct RUDP message after 3 tries")) << logs_.dump();
    } else {
      // Tries of a second, as the registration's: the kernel's drops come on top of whatever
      // delay a loaded machine adds, which a 300 ms try can mistake for a loss.
      connected += lossyRound(1000) ? 1 : 0;
    }
    stopControl();
    EXPECT_EQ(logs_.lineWithSecret(kRegistKey), "");
    endSession();
    EXPECT_FALSE(isOpen(ctrlSock));

    const std::string listed = ns.run({"nft", "list", "chain", "inet", "corvel_loss", "in"}).out;
    for (size_t at = listed.find("packets "); at != std::string::npos; at = listed.find("packets ", at + 8))
      dropped += std::stoull(listed.substr(at + 8));
    ns.run({"nft", "delete", "table", "inet", "corvel_loss"});
  }
  EXPECT_GT(connected, 0) << rounds << " rounds";
  EXPECT_GT(dropped, 0u);
}

}  // namespace
}  // namespace core
