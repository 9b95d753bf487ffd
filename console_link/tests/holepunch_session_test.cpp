// The hole-punching session record: the notification queue and its two waits (time-outs,
// ignored and terminating messages, cancellation), the accessors, the state line and
// finalisation with and without a web session.
#include "console_link/core/internet/holepunch_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/session/session.h"
#include "testing/console_sim/log_capture.h"

namespace {

using core::ErrorCode;
using core::HolepunchNotification;
using core::HolepunchSession;
using core::SessionMessage;

// Serves as both the message and the deletion time-out of the fixture, so a wait that is meant to
// expire costs 300 ms. It is also the yardstick for elapsed time: an expired wait must last at
// least this long, and a finalisation without a deletion wait must stay below it.
constexpr uint32_t kShortTimeoutMs = 300;

struct MessageFree {
  void operator()(SessionMessage* message) const { core::session_message_free(message); }
};
using MessagePtr = std::unique_ptr<SessionMessage, MessageFree>;

// The message is JSON inside JSON: the inner object is dumped to text and placed after "body=" in
// the payload string, and the outer dump escapes its quotes. For OFFER and 2 the payload ends in
// body={"action":"OFFER","connRequest":{},"error":0,"reqId":2}.
std::string messageNotification(const std::string& action, int reqId) {
  const std::string text =
      nlohmann::json{
          {"action", action}, {"reqId", reqId}, {"error", 0}, {"connRequest", nlohmann::json::object()}}
          .dump();
  // The doubled braces make each level an object with one key; with single braces a name and its
  // value would become a two-element array.
  return nlohmann::json{
      {"body", {{"data", {{"sessionMessage", {{"payload", "ver=1.0, type=text, body=" + text}}}}}}}}
      .dump();
}

// F_GETFD fails on a closed descriptor. The kernel reuses descriptor numbers, so ask before
// anything else opens one.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class HolepunchSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::log_init(&log_, core::kLogAll, sim::LogCapture::callback, &logs_);
    ASSERT_EQ(core::holepunch_session_init(session_.get(), &log_), ErrorCode::Success);
    session_->message_timeout_ms = kShortTimeoutMs;
    session_->deletion_timeout_ms = kShortTimeoutMs;
  }
  // gtest runs this even when the test body has already finalised the record, so the flag prevents
  // a second finalisation.
  void TearDown() override {
    if (!finalised_) core::holepunch_session_fini(session_.get());
  }
  // For tests that check what finalisation leaves. The record's storage still belongs to session_,
  // so its fields can be read afterwards.
  void fini() {
    core::holepunch_session_fini(session_.get());
    finalised_ = true;
  }

  // Passes on a newly parsed JSON object and a heap copy of the same text, and releases neither
  // itself. A failed assertion leaves this helper, not the calling test.
  void push(int32_t type, const std::string& text) {
    ASSERT_EQ(core::holepunch_session_push_notification(
                  session_.get(), type, json_tokener_parse(text.c_str()), strdup(text.c_str())),
              ErrorCode::Success);
  }
  void pushMessage(const std::string& action, int reqId) {
    push(core::kHolepunchNotificationSessionMessage, messageNotification(action, reqId));
  }

  // Lists the nodes from front to rear under the queue's mutex and checks that rear is the last
  // node reached; for an empty queue rear is not looked at. The pointers stay usable only as long
  // as their nodes are queued.
  std::vector<HolepunchNotification*> queue() {
    std::vector<HolepunchNotification*> nodes;
    core::mutex_lock(&session_->notification_mutex);
    for (HolepunchNotification* n = session_->notification_queue->front; n; n = n->next) nodes.push_back(n);
    if (!nodes.empty()) {
      EXPECT_EQ(session_->notification_queue->rear, nodes.back());
    }
    core::mutex_unlock(&session_->notification_mutex);
    return nodes;
  }

  // Takes ownership of whatever the wait hands back, on failure too. Without `out` the message is
  // freed on return, which leaves its notification in the queue; with `out` a wait that yields
  // nothing stores null there.
  ErrorCode waitMessage(int32_t mask, MessagePtr* out = nullptr) {
    SessionMessage* raw = nullptr;
    const ErrorCode err = core::wait_for_session_message(session_.get(), mask, &raw);
    MessagePtr owned(raw);
    if (out) *out = std::move(owned);
    return err;
  }

  core::Log log_{};
  sim::LogCapture logs_;
  std::unique_ptr<HolepunchSession> session_ = std::make_unique<HolepunchSession>();
  bool finalised_ = false;
};

// The division drops the remainder: 299,999 us counts as 299 ms, so a check for at least 300 needs
// the full time-out to have passed.
uint64_t elapsedMs(uint64_t startUs) { return (core::time_now_monotonic_us() - startUs) / 1000; }

// Notifications of other types never satisfy a message wait: it times out with the queue as it
// was, and a trickle of them (one every fifth of the time-out, going on past it) neither ends the
// wait early nor restarts its time.
TEST_F(HolepunchSessionTest, OtherNotificationsLeaveTheWaitToTimeOut) {
  push(8, R"({"type":"member"})");
  push(core::kHolepunchNotificationDeleted, R"({"type":"deleted"})");
  // Compared by node address afterwards, which shows that the same nodes remain in the same order,
  // not merely as many.
  const std::vector<HolepunchNotification*> before = queue();

  uint64_t start = core::time_now_monotonic_us();
  EXPECT_EQ(waitMessage(core::kSessionMessageActionOffer), ErrorCode::Timeout);
  EXPECT_GE(elapsedMs(start), kShortTimeoutMs);
  EXPECT_EQ(queue(), before);
  EXPECT_TRUE(logs_.contains("wait_for_notification: Timed out waiting for holepunch session messages"));
  EXPECT_TRUE(logs_.contains("Timed out waiting for holepunch session message notification."));

  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // One push every 60 ms, 50 at most, makes a trickle of about 3000 ms against a time-out of 300
    // ms. A wait that restarted at each push would last until the trickle ended.
    for (int i = 0; i < 50 && !stop; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kShortTimeoutMs / 5));
      push(8, R"({"type":"member"})");
    }
  });
  start = core::time_now_monotonic_us();
  const ErrorCode err = waitMessage(core::kSessionMessageActionOffer);
  // Measured before the join, which may take up to one more sleep of the trickle thread.
  const uint64_t waited = elapsedMs(start);
  stop = true;
  trickle.join();
  EXPECT_EQ(err, ErrorCode::Timeout);
  EXPECT_GE(waited, kShortTimeoutMs);
  EXPECT_LT(waited, 50 * kShortTimeoutMs / 5) << "the trickle kept the wait going";
}

// Of three notifications two remain: the one of type 8 is passed over and kept, the RESULT is
// taken out because its action is not in the mask, and the OFFER is returned.
TEST_F(HolepunchSessionTest, MessageOfAnotherActionIsIgnoredAndRemoved) {
  push(8, R"({"type":"member"})");
  pushMessage("RESULT", 1);
  pushMessage("OFFER", 2);
  MessagePtr message;
  ASSERT_EQ(waitMessage(core::kSessionMessageActionOffer | core::kSessionMessageActionAccept, &message),
            ErrorCode::Success);
  EXPECT_EQ(message->action, core::kSessionMessageActionOffer);
  EXPECT_EQ(message->req_id, 2);
  EXPECT_TRUE(logs_.contains("Ignoring holepunch session message with action 4")) << logs_.dump();
  const std::vector<HolepunchNotification*> left = queue();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]->type, 8);
  EXPECT_EQ(message->notification, left[1]);  // the returned message's node stays queued

  // The next wait finds the same message again.
  MessagePtr again;
  ASSERT_EQ(waitMessage(core::kSessionMessageActionOffer, &again), ErrorCode::Success);
  EXPECT_EQ(again->notification, left[1]);
}

// The mask asks for ACCEPT alone, yet TERMINATE ends the wait. Its node is not removed, so the
// second wait meets it again: two log lines, one queued notification.
TEST_F(HolepunchSessionTest, TerminateEndsEveryLaterWait) {
  pushMessage("TERMINATE", 3);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(waitMessage(core::kSessionMessageActionAccept), ErrorCode::Canceled);
  }
  EXPECT_EQ(logs_.count("Holepunch session received Terminate message, terminating 16"), 2u);
  EXPECT_EQ(queue().size(), 1u);
}

// The message that cannot be parsed stays at the front, so neither wait gets as far as the valid
// OFFER behind it.
TEST_F(HolepunchSessionTest, UnreadableMessageFailsEachWaitAndStaysQueued) {
  push(core::kHolepunchNotificationSessionMessage,
       R"({"body":{"data":{"sessionMessage":{"payload":"body={}"}}}})");
  pushMessage("OFFER", 2);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(waitMessage(core::kSessionMessageActionOffer), ErrorCode::Unknown);
  }
  EXPECT_EQ(logs_.count("Failed to parse holepunch session message"), 2u);
  EXPECT_EQ(queue().size(), 2u);
}

// One cancel ends one wait, whether it comes during the wait or just before it; the wait after
// it runs normally.
TEST_F(HolepunchSessionTest, OneCancelEndsOneWait) {
  std::thread canceller([&] {
    // The delay lets the wait begin first. Should the wait start late, the result is the same,
    // because a cancel that comes early is kept for the next wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    core::holepunch_session_cancel(session_.get());
  });
  // Far longer than the 50 ms delay, so that the cancel, not the time-out, ends the wait.
  session_->message_timeout_ms = 10000;
  const uint64_t start = core::time_now_monotonic_us();
  EXPECT_EQ(waitMessage(core::kSessionMessageActionOffer), ErrorCode::Canceled);
  canceller.join();
  EXPECT_LT(elapsedMs(start), 10000u);
  // The wait has cleared the flag it was ended by; left set, it would cancel the next wait as
  // well.
  EXPECT_FALSE(session_->cancel);

  core::holepunch_session_cancel(session_.get());
  core::HolepunchNotification* node = nullptr;
  EXPECT_EQ(core::wait_for_notification(session_.get(), 16, 10000, &node), ErrorCode::Canceled);

  pushMessage("OFFER", 9);
  MessagePtr message;
  ASSERT_EQ(waitMessage(core::kSessionMessageActionOffer, &message), ErrorCode::Success);
  EXPECT_EQ(message->req_id, 9);
}

TEST_F(HolepunchSessionTest, AccessorsAndStateLine) {
  EXPECT_EQ(core::holepunch_session_socket(session_.get(), core::HolepunchPortType::Ctrl),
            &session_->ctrl_sock);
  EXPECT_EQ(core::holepunch_session_socket(session_.get(), core::HolepunchPortType::Data),
            &session_->data_sock);
  // A value outside the enumeration yields null and one log line, not one of the two sockets.
  EXPECT_EQ(core::holepunch_session_socket(session_.get(), static_cast<core::HolepunchPortType>(2)), nullptr);
  EXPECT_EQ(logs_.count("chose an invalid holepunch port type!"), 1u);

  // The three arrays get ranges that do not overlap (0x00 to 0x0f, 0x40 to 0x4f, 0x80 to 0x8f), so
  // a mix-up between them fails the comparisons below.
  for (int i = 0; i < 16; i++) {
    session_->regist_value_a[i] = static_cast<uint8_t>(i);
    session_->regist_value_b[i] = static_cast<uint8_t>(0x40 + i);
    session_->custom_data1[i] = static_cast<uint8_t>(0x80 + i);
  }
  std::strcpy(session_->local_addr, "192.168.7.3");
  std::strcpy(session_->console_addr, "203.0.113.50");
  session_->console_port_ctrl = 41234;
  const core::HolepunchRegistInfo info = core::holepunch_session_regist_info(session_.get());
  EXPECT_EQ(std::memcmp(info.value_a, session_->regist_value_a, 16), 0);
  EXPECT_EQ(std::memcmp(info.value_b, session_->regist_value_b, 16), 0);
  EXPECT_EQ(std::memcmp(info.custom_data1, session_->custom_data1, 16), 0);
  EXPECT_STREQ(info.local_addr, "192.168.7.3");
  char console[core::kHolepunchAddrSize];
  core::holepunch_session_console_addr(session_.get(), console);
  EXPECT_STREQ(console, "203.0.113.50");
  EXPECT_EQ(core::holepunch_session_console_ctrl_port(session_.get()), 41234);

  core::holepunch_session_set_state(session_.get(),
                                    core::kHolepunchInit | core::kHolepunchWsOpen | core::kHolepunchDeleted);
  logs_.clear();
  core::holepunch_session_print_state(session_.get());
  // The number is the sum of the flags: 262144 for DELETED and 3 for INIT and WS_OPEN together.
  // The names follow in the order of their bits.
  EXPECT_EQ(logs_.count("Holepunch session state: 262147 = [ \u2705INIT \u2705WS_OPEN \u2705DELETED ]"), 1u)
      << logs_.dump();
}

// The creator's producer: appends nothing, ends when finalisation fires the socket stop pipe.
void* producer(void* arg) {
  auto* session = static_cast<HolepunchSession*>(arg);
  for (;;) {
    // There is no descriptor to watch (-1) and no time limit, so the thread sleeps until the pipe
    // is fired. Waking does not end it by itself: it returns once it reads `stop` as set under
    // flag_mutex.
    core::stop_pipe_select_single(&session->socket_stop_pipe, -1, false, core::kWaitForever);
    core::mutex_lock(&session->flag_mutex);
    const bool stop = session->stop;
    core::mutex_unlock(&session->flag_mutex);
    if (stop) return nullptr;
  }
}

// What an unfinished hole punching leaves in the record, for finalisation to release.
void leaveOfferBehind(HolepunchSession* session, std::vector<int>* fds) {
  // The pieces are separate C allocations: the message, its connection request, that request's
  // candidates and the local candidates. calloc leaves the other fields zero, so the message
  // refers to no queued notification.
  session->pending_offer = static_cast<SessionMessage*>(calloc(1, sizeof(SessionMessage)));
  session->pending_offer->conn_request =
      static_cast<core::ConnectionRequest*>(calloc(1, sizeof(core::ConnectionRequest)));
  session->pending_offer->conn_request->candidates =
      static_cast<core::Candidate*>(calloc(3, sizeof(core::Candidate)));
  session->pending_local_candidates = static_cast<core::Candidate*>(calloc(2, sizeof(core::Candidate)));
  // The numbers are copied to `fds` because finalisation overwrites the fields (ctrl_sock becomes
  // -1), and the test still has to ask whether each descriptor was closed.
  for (int* fd : {&session->ipv4_sock, &session->ipv6_sock, &session->ctrl_sock, &session->data_sock}) {
    *fd = socket(AF_INET, SOCK_DGRAM, 0);
    fds->push_back(*fd);
  }
  session->header_line = strdup("Authorization: Bearer secret");
  session->stun_servers_ipv4[0].host = strdup("stun.example");
  session->num_stun_servers_ipv4 = 1;
}

TEST_F(HolepunchSessionTest, FinalisationWithoutWebSessionSendsNothing) {
  std::vector<int> fds;
  leaveOfferBehind(session_.get(), &fds);
  ASSERT_EQ(core::thread_create(&session_->notification_thread, producer, session_.get()),
            ErrorCode::Success);
  // The creator sets this after starting the thread; finalisation clears it, which the test checks
  // below.
  session_->notification_thread_running = true;
  pushMessage("OFFER", 1);

  const uint64_t start = core::time_now_monotonic_us();
  fini();
  // Nothing marks a web session as created here, so finalisation must neither send a leave request
  // nor wait the 300 ms for a deletion.
  EXPECT_LT(elapsedMs(start), kShortTimeoutMs) << "finalisation waited for a deletion";
  EXPECT_FALSE(session_->notification_thread_running);
  EXPECT_FALSE(logs_.contains("Couldn't remove")) << logs_.dump();
  EXPECT_FALSE(logs_.contains("deletion notifications")) << logs_.dump();
  for (int fd : fds) EXPECT_FALSE(isOpen(fd)) << fd;
  EXPECT_EQ(session_->ctrl_sock, -1);
  EXPECT_EQ(session_->notification_queue, nullptr);
}

// A web service address that refuses connections: the leave request fails, is logged, and
// finalisation still waits for the deletion notification.
class HolepunchFiniTest : public HolepunchSessionTest {
 protected:
  void SetUp() override {
    HolepunchSessionTest::SetUp();
    refuser_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7f000001);
    // With port 0 the kernel picks a free port. The socket is bound but never listens, so
    // connections to it are refused, and holding it open keeps the port from being given to
    // another program.
    ASSERT_EQ(bind(refuser_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    getsockname(refuser_, reinterpret_cast<sockaddr*>(&address), &length);
    session_->web_base_url = strdup(("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port))).c_str());
    std::strcpy(session_->session_id, "0b1c");
    session_->created = true;
    ASSERT_EQ(core::thread_create(&session_->notification_thread, producer, session_.get()),
              ErrorCode::Success);
    session_->notification_thread_running = true;
  }
  void TearDown() override {
    // The record is finalised first, while the port is still held; closing the socket earlier
    // could let another listener answer the leave request.
    HolepunchSessionTest::TearDown();
    close(refuser_);
  }
  int refuser_ = -1;
};

class HolepunchDeletionTest : public HolepunchFiniTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(HolepunchDeletionTest, DeletionNotificationMarksTheSessionDeleted) {
  // Finalisation has to look past this OFFER to find the deletion notification queued behind it.
  pushMessage("OFFER", 1);
  // Queued before finalisation starts, so its deletion wait finds the notification already there.
  // Both deletion types must have the same effect.
  push(GetParam(), R"({"type":"deleted"})");
  fini();
  EXPECT_TRUE(logs_.contains("Couldn't remove our holepunch session gracefully from PlayStation servers."));
  EXPECT_TRUE(
      logs_.contains("http_send_session_message: Sending holepunch session message failed with CURL error"));
  EXPECT_TRUE(session_->state & core::kHolepunchDeleted);
  EXPECT_TRUE(logs_.contains("Holepunch session state: 262144 = [ \u2705DELETED ]")) << logs_.dump();
  EXPECT_TRUE(logs_.contains("holepunch_session_fini: Holepunch session deleted."));
  EXPECT_FALSE(session_->notification_thread_running);
}

INSTANTIATE_TEST_SUITE_P(DeletionTypes, HolepunchDeletionTest,
                         ::testing::Values(core::kHolepunchNotificationDeleted,
                                           core::kHolepunchNotificationMemberDeleted));

// A notification of another type does not count as a deletion: finalisation waits the full 300 ms,
// logs the time-out, leaves the DELETED flag unset and still stops the producer.
TEST_F(HolepunchFiniTest, NoDeletionNotificationTimesOut) {
  push(8, R"({"type":"member"})");
  const uint64_t start = core::time_now_monotonic_us();
  fini();
  EXPECT_GE(elapsedMs(start), kShortTimeoutMs);
  EXPECT_TRUE(logs_.contains(
      "holepunch_session_fini: Timed out waiting for holepunch session deletion notifications."));
  EXPECT_FALSE(session_->state & core::kHolepunchDeleted);
  EXPECT_FALSE(session_->notification_thread_running);
}

// The Session owns the record from session_init on: session_fini finalises it once and leaves
// its storage to the creator.
TEST(HolepunchSessionOwnershipTest, SessionFiniFinalisesTheRecord) {
  auto holepunch = std::make_unique<HolepunchSession>();
  ASSERT_EQ(core::holepunch_session_init(holepunch.get(), nullptr), ErrorCode::Success);
  holepunch->ctrl_sock = socket(AF_INET, SOCK_DGRAM, 0);
  // Kept aside because finalisation resets the field in the record.
  const int ctrl = holepunch->ctrl_sock;
  core::SessionConnectInfo info{};
  info.holepunch_session = holepunch.get();
  info.video_profile = {1280, 720, 60, 10000, core::Codec::H264};
  info.psn_account_id[0] = 1;
  auto session = std::make_unique<core::Session>();
  ASSERT_EQ(core::session_init(session.get(), &info, nullptr), ErrorCode::Success);
  // The session holds the creator's pointer itself, not a copy of the record, so the record must
  // outlive session_fini.
  EXPECT_EQ(session->holepunch_session, holepunch.get());
  core::session_fini(session.get());
  EXPECT_FALSE(isOpen(ctrl));
  // The record can still be read here because session_fini released its contents but not its
  // storage. The test does not finalise it again; the unique_ptr frees just the memory.
  EXPECT_EQ(holepunch->notification_queue, nullptr);
  EXPECT_EQ(holepunch->curl_share, nullptr);
}

}  // namespace
