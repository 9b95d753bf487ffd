// The connection offer on loopback: scripted STUN servers listed by an HTTPS list service of the
// test's own report the external ports a NAT would give, and the offer's candidate list, its
// guesses, its sockets and its record fields are checked for each case of the candidate table.
#include "console_link/core/internet/holepunch_offer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "console_link/core/internet/stun.h"
#include "console_link/tests/holepunch_test_support.h"
#include "console_link/tests/offer_candidates.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/session_manager_service.h"
#include "testing/console_sim/stun_responder.h"
#include "testing/console_sim/test_certificates.h"

namespace {

using core::ErrorCode;

// The address lies in a range reserved for documentation, so it cannot be the loopback address the
// test really sends from. A candidate that carries it can only have got it from a STUN answer.
constexpr char kExternal[] = "198.51.100.7";

using Cand = OfferCandidate;

// Each test fills the session record in SetUp, scripts the network with stunServers and then
// creates an offer. Tests that need a fresh record or a descriptor count call TearDown and SetUp
// themselves, and must leave the record initialised at the end because the framework calls
// TearDown once more.
class HolepunchOfferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::log_init(&log_, core::kLogAll, sim::LogCapture::callback, &logs_);
    ASSERT_EQ(core::holepunch_session_init(&session_, &log_), ErrorCode::Success);
    // Default for the tests that don't set their own count. It has to be set after the init call,
    // and again after each repeated SetUp.
    session_.random_allocation_guesses = 5;
    session_.sid_local = 0x1234;
    session_.sid_console = 77;
    // The bytes run 1, 2, 3 and so on, so a shifted, shortened or missing copy in the offer would
    // show up in the comparison.
    for (size_t i = 0; i < sizeof session_.hashed_id_local; i++)
      session_.hashed_id_local[i] = static_cast<uint8_t>(i + 1);
  }
  void TearDown() override { core::holepunch_session_fini(&session_); }

  // Four STUN servers, in list order, reporting the external address with these ports (0: the
  // sender's own port), or staying silent.
  void stunServers(const std::vector<uint16_t>& ports, bool silent = false) {
    // Must run before the offer is created, since the offer reads the server list through the
    // settings stored at the end. Responders are appended to servers_, so a test that calls this
    // again clears that vector first to keep its indices matching the new list.
    std::string list;
    for (uint16_t reported : ports) {
      servers_.push_back(std::make_unique<sim::StunResponder>(loop_, address_.text()));
      if (silent)
        servers_.back()->silent();
      else if (reported != 0)
        servers_.back()->reportMapped({.address = kExternal, .port = reported, .xor_ = true});
      else
        servers_.back()->answerWith([](const sim::StunRequest& r) -> std::optional<std::vector<uint8_t>> {
          // The mapped port is the port the request came from, which looks like a NAT that leaves
          // ports alone. The request's transaction id is echoed because a STUN client matches
          // answers to requests by it.
          return sim::stunMessage(sim::kStunBindingSuccess, r.transactionId,
                                  {sim::stunXorMappedAddress(kExternal, r.peerPort, r.transactionId)});
        });
      list += address_.text() + ":" + std::to_string(servers_.back()->port()) + "\n";
    }
    lists_.answer("GET", "/ipv4.txt", {.status = 200, .body = list});
    // An empty but successful IPv6 list leaves only the IPv4 responders to ask.
    lists_.answer("GET", "/ipv6.txt", {.status = 200, .body = ""});
    core::StunSettings settings = core::stun_default_settings();
    // Without the built-in servers, the scripted responders are the only ones listed and no public
    // server can influence the measured ports.
    settings.builtin_servers.clear();
    settings.ipv4_list_url = lists_.baseUrl() + "/ipv4.txt";
    settings.ipv6_list_url = lists_.baseUrl() + "/ipv6.txt";
    // The list service presents a certificate made by the test, so the HTTPS download has to be
    // given the matching CA file to verify it.
    settings.list_ca_file = certificates_.caFile();
    // Kept short because the silent case has to wait for answers that never come.
    settings.response_timeout_ms = 300;
    settings.list_timeout_ms = 2000;
    core::stun_set_settings(settings);
  }

  std::vector<Cand> offered() const { return offeredCandidates(session_); }
  // The guesses' ports, then STATIC and LOCAL as the offer must end.
  std::vector<Cand> expected(const std::vector<uint16_t>& guessPorts) const {
    std::vector<Cand> list;
    for (uint16_t p : guessPorts) list.push_back({core::kCandidateStun, kExternal, p});
    list.push_back({core::kCandidateStatic, kExternal, session_.local_port_ctrl});
    list.push_back({core::kCandidateLocal, "", session_.local_port_ctrl});
    return list;
  }

  // Declaration order matters. The certificates and the list service are built from the address,
  // the service also points to the certificates, and the responders are destroyed before the loop
  // they were given. The log sink likewise outlives the session that reports to it.
  sim::LoopbackAddress address_;
  sim::TestCertificates certificates_{address_.text()};
  sim::SessionManagerService lists_{address_.text(), &certificates_};
  sim::PollLoop loop_;
  std::vector<std::unique_ptr<sim::StunResponder>> servers_;
  sim::LogCapture logs_;
  core::Log log_;
  core::HolepunchSession session_;
};

// One row of the allocation table: what the servers report and what the offer must make of it. The
// last field is the expected value of stun_random_allocation, not an input.
struct GuessCase {
  const char* name;
  std::vector<uint16_t> reported;  // the four servers' ports
  int32_t guesses;                 // G
  std::vector<uint16_t> expectedGuesses;
  bool random;
};

// Equal steps between the reported ports mean sequential allocation: 39994 to 40000 rises by 2, so
// eight guesses follow from 40002 to 40016, whatever G is. Past 65535 they continue at 1025.
// Unequal steps such as 3, 7 and 10 mean random allocation: G guesses alternate around the last
// port, as in 50000, 50001, 49999. From 65534 the fourth guess would be 65536, which becomes 49152
// instead.
TEST_F(HolepunchOfferTest, GuessesFollowTheMeasuredAllocation) {
  const std::vector<GuessCase> cases = {
      {"sequential by 2 from 40,000",
       {39994, 39996, 39998, 40000},
       5,
       {40002, 40004, 40006, 40008, 40010, 40012, 40014, 40016},
       false},
      {"sequential by 1 from 65,534",
       {65531, 65532, 65533, 65534},
       5,
       {65535, 1025, 1026, 1027, 1028, 1029, 1030, 1031},
       false},
      {"random, G = 5 at 50,000", {49980, 49983, 49990, 50000}, 5, {50000, 50001, 49999, 50002, 49998}, true},
      {"random, G = 4 at 65,534", {65500, 65503, 65510, 65534}, 4, {65534, 65535, 65533, 49152}, true},
      {"random, G = 0", {49980, 49983, 49990, 50000}, 0, {}, true},
  };
  for (const GuessCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so the record is finalised before it is
    // initialised again. Clearing the logs keeps a message from an earlier case from satisfying
    // this case's check.
    TearDown();
    servers_.clear();
    logs_.clear();
    SetUp();
    session_.random_allocation_guesses = c.guesses;
    stunServers(c.reported);
    ASSERT_EQ(core::holepunch_session_create_offer(&session_), ErrorCode::Success) << logs_.dump();
    // Compares the whole list in order, so an extra guess, a missing one or a STATIC entry ahead
    // of the guesses fails as well.
    EXPECT_EQ(offered(), expected(c.expectedGuesses));
    EXPECT_EQ(session_.stun_random_allocation, c.random);
    if (c.random) {
      EXPECT_TRUE(logs_.contains("Initiating random allocation guesses with " + std::to_string(c.guesses) +
                                 " guesses"));
    }
  }
}

// When the port seen outside equals the local one there is nothing to guess, so the increment is 0
// and no STUN candidate is offered. The first offer belongs to the control connection, which is
// why the data port is still 0.
TEST_F(HolepunchOfferTest, SteadyPortsOfferStaticAndLocalOnNonBlockingSockets) {
  stunServers({0, 0, 0, 0});
  ASSERT_EQ(core::holepunch_session_create_offer(&session_), ErrorCode::Success) << logs_.dump();
  ASSERT_NE(session_.local_port_ctrl, 0);
  EXPECT_EQ(session_.local_port_data, 0);
  EXPECT_EQ(offered(), expected({}));
  EXPECT_EQ(session_.stun_allocation_increment, 0);

  // The record: the OFFER's fields and the pending local candidates (LOCAL, the list's first).
  const core::SessionMessage* offer = session_.pending_offer;
  EXPECT_EQ(offer->action, core::kSessionMessageActionOffer);
  EXPECT_EQ(offer->req_id, 0);
  // The offer took request id 0 and the counter moved on to 1, the id the next offer will carry.
  EXPECT_EQ(session_.local_req_id, 1u);
  EXPECT_EQ(offer->conn_request->sid, 0x1234u);
  EXPECT_EQ(offer->conn_request->peer_sid, 77u);
  EXPECT_EQ(offer->conn_request->nat_type, 2);
  EXPECT_EQ(std::vector<uint8_t>(offer->conn_request->skey, offer->conn_request->skey + 16),
            std::vector<uint8_t>(16, 0));
  EXPECT_EQ(0, memcmp(offer->conn_request->local_hashed_id, session_.hashed_id_local, 20));
  for (const core::Candidate& c : {offer->conn_request->candidates[0], offer->conn_request->candidates[1]}) {
    EXPECT_STREQ(c.addr_mapped, "0.0.0.0");
    EXPECT_EQ(c.port_mapped, 0);
  }
  // The local copy has the reverse order of the offer: LOCAL comes first here, while the offer's
  // own list ends with STATIC and then LOCAL.
  ASSERT_NE(session_.pending_local_candidates, nullptr);
  EXPECT_EQ(session_.pending_local_candidates[0].type, core::kCandidateLocal);
  EXPECT_EQ(session_.pending_local_candidates[1].type, core::kCandidateStatic);

  // The IPv4 socket without its STUN receive time-out and non-blocking; the IPv6 socket closed.
  ASSERT_GE(session_.ipv4_sock, 0);
  EXPECT_EQ(session_.ipv6_sock, -1);
  EXPECT_TRUE(fcntl(session_.ipv4_sock, F_GETFL) & O_NONBLOCK);
  // Starts at a non-zero value so that the zero checks pass only if getsockopt really wrote the
  // result.
  timeval timeout{1, 1};
  socklen_t length = sizeof timeout;
  getsockopt(session_.ipv4_sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length);
  EXPECT_EQ(timeout.tv_sec, 0);
  EXPECT_EQ(timeout.tv_usec, 0);
  EXPECT_TRUE(logs_.contains("IPV6 NOT supported by your PlayStation console. Skipping IPV6 connection"));
}

// A NAT that gives every destination the same port, but not the local one.
TEST_F(HolepunchOfferTest, ARewrittenPortIsOfferedOrGuessedAroundAsDetectionSays) {
  // All servers report 1500, so the increment is 0 although the local port differs. With detection
  // off, 1500 is offered as the single STUN candidate. With it on, the allocation is treated as
  // random with an increment of 1, and three guesses give 1500, 1501 and 1499.
  for (const bool detection : {false, true}) {
    SCOPED_TRACE(detection ? "detection on" : "detection off");
    TearDown();
    servers_.clear();
    logs_.clear();
    SetUp();
    session_.port_rewrite_detection = detection;
    session_.random_allocation_guesses = 3;
    stunServers({1500, 1500, 1500, 1500});
    ASSERT_EQ(core::holepunch_session_create_offer(&session_), ErrorCode::Success) << logs_.dump();
    EXPECT_EQ(offered(),
              expected(detection ? std::vector<uint16_t>{1500, 1501, 1499} : std::vector<uint16_t>{1500}));
    EXPECT_EQ(session_.stun_random_allocation, detection);
    EXPECT_EQ(session_.stun_allocation_increment, detection ? 1 : 0);
    // Comparing with the flag checks both directions: the message must appear with detection on
    // and must be absent with it off.
    EXPECT_EQ(
        logs_.contains("Port rewriting NAT detected (local_port " + std::to_string(session_.local_port_ctrl) +
                       " != stun_port 1500 with increment 0), forcing random allocation with 3 guesses"),
        detection);
  }
}

TEST_F(HolepunchOfferTest, ASecondOfferReplacesTheUnsentOneOnTheDataPort) {
  // The servers are started before the descriptors are counted, so their own sockets are part of
  // the baseline and can't be mistaken for leaked ones.
  stunServers({0, 0, 0, 0});
  // The count before the record exists: its finalisation must leave none of the offers' sockets.
  TearDown();
  const size_t before = openDescriptors();
  SetUp();
  ASSERT_EQ(core::holepunch_session_create_offer(&session_), ErrorCode::Success) << logs_.dump();
  const uint16_t ctrl = session_.local_port_ctrl;
  ASSERT_EQ(core::holepunch_session_create_offer(&session_), ErrorCode::Success) << logs_.dump();
  EXPECT_TRUE(
      logs_.contains("Overwriting previously unsent offer message. Make sure you're punching the control "
                     "hole before the data hole!"));
  EXPECT_TRUE(
      logs_.contains("Overwriting previously unused message. Make sure you're punching the control hole "
                     "before the data hole!"));
  // The second offer leaves the control port alone and records its own port as the data port, so
  // the order of the two calls decides which connection each one serves.
  EXPECT_EQ(session_.local_port_ctrl, ctrl);
  EXPECT_NE(session_.local_port_data, 0);
  EXPECT_EQ(session_.pending_offer->req_id, 1);
  // Measured once: the second offer takes the first server's answer.
  EXPECT_EQ(servers_[0]->requests().size(), 2u);
  EXPECT_EQ(servers_[3]->requests().size(), 1u);
  // Finalising here lets the descriptors be counted without the record. The SetUp that follows
  // gives the framework's closing TearDown an initialised record.
  TearDown();
  EXPECT_EQ(settledDescriptors(before), before) << "an offer's socket outlived the record";
  SetUp();
}

TEST_F(HolepunchOfferTest, SilentStunFailsTheOfferWithItsSocketsClosed) {
  stunServers({0, 0, 0, 0}, true);
  const size_t before = openDescriptors();
  EXPECT_EQ(core::holepunch_session_create_offer(&session_), ErrorCode::Unknown);
  EXPECT_EQ(session_.ipv4_sock, -1);
  EXPECT_EQ(session_.ipv6_sock, -1);
  // The list service closes its end of the list downloads on its own thread.
  for (int i = 0; i < 200 && openDescriptors() != before; i++) usleep(10000);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(session_.pending_offer, nullptr);
  EXPECT_EQ(session_.pending_local_candidates, nullptr);
  EXPECT_NE(session_.local_port_ctrl, 0);  // the port stays recorded
  // An increment of -1 means nothing was measured, as opposed to 0, which means the ports held
  // steady.
  EXPECT_EQ(session_.stun_allocation_increment, -1);
  EXPECT_TRUE(logs_.contains("holepunch_session_create_offer: Could not get remote address from STUN"));
  EXPECT_TRUE(logs_.contains("holepunch_session_create_offer: Could not get remote address")) << logs_.dump();
}

// A gateway status asking for UPnP without gateway records: the LOCAL address is the gateway LAN
// address, the mapping counts as refused and STUN is asked.
TEST_F(HolepunchOfferTest, AGatewayWithoutRecordsFallsBackToStun) {
  session_.gateway_status = core::kGatewayStatusUse;
  strcpy(session_.gateway_lan_addr, "192.168.77.2");
  stunServers({0, 0, 0, 0});
  ASSERT_EQ(core::holepunch_session_create_offer(&session_), ErrorCode::Success) << logs_.dump();
  EXPECT_TRUE(logs_.contains("holepunch_session_create_offer: Adding upnp port mapping failed"));
  EXPECT_STREQ(session_.pending_local_candidates[0].addr, "192.168.77.2");
  EXPECT_STREQ(session_.local_addr, "192.168.77.2");
  EXPECT_FALSE(session_.upnp_mapped_ctrl);
  EXPECT_EQ(offered().size(), 2u);
}

}  // namespace
