// The hole-punching exchange against the simulated console on loopback: the session-manager web
// service relays the session messages (the console's pushed to the client's producer thread, the
// client's posted to the console's script), and the console's prober answers and probes the
// client's candidate.
#include "console_link/core/internet/holepunch_punch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "console_link/core/base/thread.h"
#include "console_link/core/session/lib_init.h"
#include "console_link/tests/holepunch_test_support.h"
#include "testing/console_sim/console_holepunch.h"
#include "testing/console_sim/console_prober.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/notification_feed.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/session_manager_service.h"
#include "testing/console_sim/test_certificates.h"

namespace {

using namespace std::chrono_literals;
using core::ErrorCode;
using core::HolepunchPortType;
using core::HolepunchSession;

// The client's sid goes into the session record and the pending offer. It differs from the
// console's so that an ACCEPT with sid and peerSid swapped would fail the checks.
constexpr uint16_t kClientSid = 0x1234;
constexpr uint16_t kConsoleSid = 0x5678;
// SetUp hands this to the session as its message timeout, and the failure test uses it as the
// least time a Timeout case may take. Each of those cases therefore costs at least 1.5 s.
constexpr uint32_t kMessageTimeoutMs = 1500;

// Each hashed id is used in two places that must agree: the client's in the session record and the
// pending offer, the console's in the prober's ids and the scripted offer.
const sim::ProbeHashedId kClientHashedId = countingHashedId(0xc0);
const sim::ProbeHashedId kConsoleHashedId = countingHashedId(0x10);

class HolepunchPunchTest : public ::testing::Test {
 protected:
  // Runs once, before the first fixture object and its web service are built.
  static void SetUpTestSuite() { ASSERT_EQ(core::lib_init(), ErrorCode::Success); }

  void SetUp() override {
    // The web service is a fixture member built before SetUp, so whatever it already holds open is
    // part of this baseline. Everything opened from here on has to be closed again by TearDown.
    descriptorsBefore_ = openDescriptors();
    core::log_init(&log_, core::kLogAll, sim::LogCapture::callback, &logs_);
    ASSERT_EQ(startCreatorRecord(session_.get(), &log_,
                                 {.baseUrl = service_->baseUrl(),
                                  .caFile = certificates_.caFile(),
                                  .sid = kClientSid,
                                  .hashedId = kClientHashedId,
                                  .messageTimeoutMs = kMessageTimeoutMs},
                                 &feed_, &producer_),
              ErrorCode::Success);
    freshConsole();
  }
  // A console for the next exchange: a prober that has not selected the client yet.
  void freshConsole() {
    // begin() gave the old console a reference to the old prober, so the console has to go first.
    // The assignment below then destroys that prober.
    console_.reset();
    // Only the console's half of the ids is filled in; the client's hashed id and sid start as
    // zeros. A script made before this call names the replaced prober's port, so call script()
    // again afterwards.
    prober_ =
        std::make_unique<sim::ConsoleProber>(loop_, recorder_, consoleAddress_.text(), 0,
                                             sim::ProberOptions{.ids = {{}, kConsoleHashedId, 0, kConsoleSid},
                                                                .answer = sim::ProbeAnswer::AfterOwnAnswered,
                                                                .interval = 20ms});
    console_ = std::make_unique<sim::ConsoleHolepunch>(*service_, feed_);
  }
  void TearDown() override {
    // The console goes before the prober it refers to. The session and the prober both have to be
    // gone before the count, because their descriptors were opened after the baseline was taken.
    console_.reset();
    core::holepunch_session_fini(session_.get());
    prober_.reset();
    EXPECT_EQ(settledDescriptors(descriptorsBefore_), descriptorsBefore_)
        << "a descriptor outlived the exchange";
    // Searched after the session is finished, so lines logged while it shuts down count too. In
    // the tests that clear the log between cases, the search covers the lines since the last
    // clear.
    EXPECT_EQ(logs_.lineWithText("web-secret-7f3a"), "");
  }

  // What holepunch_session_create_offer leaves: the client's socket and its one candidate.
  void pendingOffer() {
    session_->ipv4_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in bound = clientAddress_.sockaddr(0);
    ASSERT_EQ(bind(session_->ipv4_sock, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Reads back the port the bind settled on, since the candidate must name the port this socket
    // really listens on.
    getsockname(session_->ipv4_sock, reinterpret_cast<sockaddr*>(&local), &length);
    core::Candidate c{};
    c.type = core::kCandidateLocal;
    std::snprintf(c.addr, sizeof c.addr, "%s", clientAddress_.text().c_str());
    std::snprintf(c.addr_mapped, sizeof c.addr_mapped, "0.0.0.0");
    c.port = ntohs(local.sin_port);
    // Two slots, as in the probing tests, where the second local candidate supplies the mapped
    // address for a console candidate that is not LOCAL. With one address to offer, both slots
    // hold the same candidate. Nothing here frees these blocks: they pass to the session, and the
    // tests expect its pointers to be null after the call.
    auto* locals = static_cast<core::Candidate*>(calloc(2, sizeof(core::Candidate)));
    locals[0] = locals[1] = c;
    session_->pending_local_candidates = locals;
    auto* offer = static_cast<core::SessionMessage*>(calloc(1, sizeof(core::SessionMessage)));
    offer->action = core::kSessionMessageActionOffer;
    offer->conn_request = static_cast<core::ConnectionRequest*>(calloc(1, sizeof(core::ConnectionRequest)));
    offer->conn_request->sid = kClientSid;
    offer->conn_request->nat_type = 2;
    std::memcpy(offer->conn_request->local_hashed_id, kClientHashedId.data(), core::kHashedIdSize);
    // The offer gets its own copy of the candidate instead of pointing into the local list, so the
    // two blocks can be released independently.
    offer->conn_request->candidates = static_cast<core::Candidate*>(calloc(1, sizeof(core::Candidate)));
    offer->conn_request->candidates[0] = c;
    offer->conn_request->num_candidates = 1;
    session_->pending_offer = offer;
  }

  // Describes the same console as the current prober: same sid, same hashed id, and its port as
  // the single candidate. It is returned by value, so a test can alter its copy to provoke a
  // failure.
  sim::ConsoleExchangeScript script() {
    sim::ConsoleExchangeScript s;
    s.offer.sid = kConsoleSid;
    s.offer.localHashedId.assign(kConsoleHashedId.begin(), kConsoleHashedId.end());
    s.offer.candidates = {{"STATIC", consoleAddress_.text(), "0.0.0.0", prober_->port(), 0}};
    return s;
  }

  // punch_holes blocks until the exchange ends, so the console must be started before it. Pass
  // false for begin when the call is expected to return before any message is exchanged.
  ErrorCode punch(HolepunchPortType type, const sim::ConsoleExchangeScript& s, bool begin = true) {
    pendingOffer();
    if (begin) console_->begin(s, *prober_);
    return core::holepunch_session_punch_holes(session_.get(), type);
  }

  size_t descriptorsBefore_ = 0;
  core::Log log_{};
  sim::LogCapture logs_;
  sim::LoopbackAddress clientAddress_;
  sim::LoopbackAddress consoleAddress_;
  sim::LoopbackAddress webAddress_;
  // Members are built in declaration order: the certificates need webAddress_, and service_ needs
  // the address, the certificates and the feed. Destruction runs in reverse, so the service goes
  // before the objects it points to.
  sim::TestCertificates certificates_{webAddress_.text()};
  sim::NotificationFeed feed_;
  std::unique_ptr<sim::SessionManagerService> service_ = std::make_unique<sim::SessionManagerService>(
      webAddress_.text(), &certificates_, sim::SessionManagerService::Options{.feed = &feed_});
  sim::PollLoop loop_;
  sim::Recorder recorder_;
  std::unique_ptr<HolepunchSession> session_ = std::make_unique<HolepunchSession>();
  NotificationProducer producer_{};
  std::unique_ptr<sim::ConsoleProber> prober_;
  std::unique_ptr<sim::ConsoleHolepunch> console_;
};

TEST_F(HolepunchPunchTest, ControlAndDataConnectionsAreEstablished) {
  struct Case {
    HolepunchPortType type;
    uint32_t precondition;
    uint32_t established;
  };
  for (const Case c :
       {Case{HolepunchPortType::Ctrl, core::kHolepunchCustomData1Received, core::kHolepunchCtrlEstablished},
        Case{HolepunchPortType::Data, core::kHolepunchCtrlEstablished, core::kHolepunchDataEstablished}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    core::holepunch_session_set_state(session_.get(), c.precondition);
    // A seed that is not the prober's address, so the comparison after the call passes only if the
    // call replaced it.
    std::snprintf(session_->console_addr, sizeof session_->console_addr, "203.0.113.9");
    // The console sends no further probe after the exchange: the quiet period still ends in 0.
    sim::ConsoleExchangeScript s = script();
    s.wrongAckFirst = c.type == HolepunchPortType::Data;
    EXPECT_EQ(punch(c.type, s), ErrorCode::Success) << logs_.dump();
    // The call can return while the console is still finishing its script, so progress is read
    // only after this wait.
    EXPECT_TRUE(console_->waitFor([&] { return console_->progress().done; }, 5s));
    EXPECT_TRUE(session_->state & c.established);
    // The socket stays in the session's own slot, so the test does not close it; the descriptor
    // count in TearDown relies on holepunch_session_fini doing so.
    int* sock = core::holepunch_session_socket(session_.get(), c.type);
    ASSERT_NE(sock, nullptr);
    EXPECT_GE(*sock, 0);
    EXPECT_STREQ(session_->console_addr, consoleAddress_.text().c_str());
    if (c.type == HolepunchPortType::Ctrl) {
      EXPECT_EQ(session_->console_port_ctrl, prober_->port());
    }
    EXPECT_EQ(session_->ipv4_sock, -1);
    EXPECT_EQ(session_->pending_offer, nullptr);
    EXPECT_EQ(session_->pending_local_candidates, nullptr);
    // The client's OFFER (request id 10) and ACCEPT (11) carry its sid; the ACCEPT names the
    // console's candidate.
    const auto progress = console_->progress();
    ASSERT_TRUE(progress.clientOffer && progress.clientAccept);
    EXPECT_EQ(progress.clientOffer->reqId, 10);
    EXPECT_EQ(progress.clientAccept->reqId, 11);
    ASSERT_TRUE(progress.clientAccept->connRequest);
    ASSERT_EQ(progress.clientAccept->connRequest->candidates.size(), 1u);
    EXPECT_EQ(progress.clientAccept->connRequest->candidates[0].port, prober_->port());
    EXPECT_EQ(progress.clientAccept->connRequest->sid, kClientSid);
    EXPECT_EQ(progress.clientAccept->connRequest->peerSid, kConsoleSid);
    // The log is not cleared between the two cases, so this count is cumulative. It holds because
    // Ctrl, which expects 0, runs before Data, which expects 1.
    EXPECT_EQ(logs_.count("wait_for_session_message_ack: Got ACK for unexpected request ID"),
              c.type == HolepunchPortType::Data ? 1u : 0u);
    // This round used ids 10 and 11. Without the reset the Data round's OFFER would carry a later
    // id and miss the expected 10.
    session_->local_req_id = 10;
    freshConsole();
  }
}

TEST_F(HolepunchPunchTest, FailuresEndWithTheirCodeAndLeaveNoSocket) {
  struct Case {
    // Also selects the extra log check for the failed post below, so renaming that case means
    // changing the comparison too.
    const char* name;
    HolepunchPortType type;
    std::function<void(sim::ConsoleExchangeScript&)> change;
    ErrorCode result;
    const char* line;
  };
  // A rejected offer post does not end the call by itself: the failure is logged, and the call
  // goes on to wait for an acknowledgement until the timeout. Hence Timeout and not a network
  // error.
  const Case cases[] = {
      {"data before control", HolepunchPortType::Data, nullptr, ErrorCode::Unknown,
       "holepunch_session_punch_holes: Control port not open yet."},
      {"offer without connection request", HolepunchPortType::Ctrl,
       [](sim::ConsoleExchangeScript& s) { s.offerWithoutConnRequest = true; }, ErrorCode::InvalidData,
       "holepunch_session_punch_holes: OFFER holepunch session message has no connection request."},
      {"failed offer post", HolepunchPortType::Ctrl,
       [](sim::ConsoleExchangeScript& s) { s.offerPostStatus = 500; }, ErrorCode::Timeout,
       "holepunch_session_punch_holes: Timed out waiting for ACK of our connection offer."},
      {"no accept", HolepunchPortType::Ctrl,
       [](sim::ConsoleExchangeScript& s) { s.accept = sim::ConsoleAccept::Withhold; }, ErrorCode::Timeout,
       "holepunch_session_punch_holes: Timed out waiting for ACCEPT holepunch session message."},
      {"terminate", HolepunchPortType::Ctrl,
       [](sim::ConsoleExchangeScript& s) { s.accept = sim::ConsoleAccept::Terminate; }, ErrorCode::Canceled,
       "holepunch_session_punch_holes: canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::holepunch_session_set_state(session_.get(), core::kHolepunchCustomData1Received);
    // Taken before punch() opens the client socket but with the current prober already running, so
    // the comparison must come before freshConsole() replaces it.
    const size_t before = openDescriptors();
    sim::ConsoleExchangeScript s = script();
    // The first case has no change function, and calling an empty std::function throws.
    if (c.change) c.change(s);
    const auto start = std::chrono::steady_clock::now();
    // A call that ends at its precondition never meets the console.
    EXPECT_EQ(punch(c.type, s, c.result != ErrorCode::Unknown), c.result);
    EXPECT_TRUE(logs_.contains(c.line)) << logs_.dump();
    if (c.result == ErrorCode::Timeout) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, kMessageTimeoutMs * 1ms);
    }
    if (std::string(c.name) == "failed offer post") {
      EXPECT_TRUE(logs_.contains("send_offer: Sending session message failed"));
    }
    EXPECT_EQ(session_->ctrl_sock, -1);
    EXPECT_EQ(session_->ipv4_sock, -1);
    EXPECT_EQ(session_->pending_offer, nullptr);
    EXPECT_EQ(session_->pending_local_candidates, nullptr);
    EXPECT_FALSE(session_->state & core::kHolepunchCtrlEstablished);
    // The client socket was opened for this case; nothing is left of it.
    EXPECT_EQ(settledDescriptors(before), before);
    // Without this, a line logged by an earlier case could satisfy the next case's search.
    logs_.clear();
    freshConsole();
  }
}

TEST_F(HolepunchPunchTest, NoPendingOfferEndsBeforeAnyMessage) {
  // The state is valid, so the missing offer is the only reason to fail. The call is made directly
  // because punch() would create an offer.
  core::holepunch_session_set_state(session_.get(), core::kHolepunchCustomData1Received);
  EXPECT_EQ(core::holepunch_session_punch_holes(session_.get(), HolepunchPortType::Ctrl), ErrorCode::Unknown);
  EXPECT_TRUE(logs_.contains("holepunch_session_punch_holes: No pending offer."));
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(HolepunchPunchTest, CancelAtEachCheckEndsWithCanceled) {
  // The cancel is set while the client's post of the named message is answered; the next check
  // after that post sees it: after the OFFER's acknowledgement, in the wait for the console's
  // acknowledgement, after the ACCEPT, after the acknowledgement of the console's ACCEPT. The
  // selected socket is closed, nothing is established.
  struct Case {
    const char* action;
    int nth;  // which post of that action
  };
  for (const Case c : {Case{"RESULT", 1}, Case{"OFFER", 1}, Case{"ACCEPT", 1}, Case{"RESULT", 2}}) {
    SCOPED_TRACE(std::string(c.action) + " " + std::to_string(c.nth));
    core::holepunch_session_set_state(session_.get(), core::kHolepunchCustomData1Received);
    int seen = 0;
    // Only posts with the named action are counted: for RESULT and 2, the first RESULT raises seen
    // to 1 and passes, the second makes it 2 and cancels. It is installed before punch() so that
    // the first post is not missed.
    console_->onClientMessage([&, c](const sim::ClientSessionMessage& m) {
      if (m.action == c.action && ++seen == c.nth) core::holepunch_session_cancel(session_.get());
    });
    EXPECT_EQ(punch(HolepunchPortType::Ctrl, script()), ErrorCode::Canceled);
    EXPECT_TRUE(logs_.contains("holepunch_session_punch_holes: canceled")) << logs_.dump();
    EXPECT_EQ(session_->ctrl_sock, -1);
    EXPECT_FALSE(session_->state & core::kHolepunchCtrlEstablished);
    EXPECT_EQ(session_->ipv4_sock, -1);
    // The call must consume the cancel, or the next case would start out canceled.
    EXPECT_FALSE(session_->cancel);
    session_->state = 0;
    session_->local_req_id = 10;
    // The callback holds a reference to seen, which ends with this iteration, so it is removed
    // here.
    console_->onClientMessage(nullptr);
    logs_.clear();
    freshConsole();
  }
}

}  // namespace
