// The console's side of the hole-punching exchange against a client written here by hand: the
// client posts its session messages to the simulated web service with libcurl and pulls the
// console's messages from the notification feed, as the client's producer thread would; the
// console's prober probes the candidates the client offered.
#include "testing/console_sim/console_holepunch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/socket_address.h"
#include "testing/console_sim/tests/hand_client.h"

namespace {

using namespace std::chrono_literals;

// Plays a scripted console against a client whose messages the tests post themselves, over HTTP
// and the notification feed for session messages and over UDP for probes. begin() pushes the
// console's OFFER. The client's OFFER then draws a RESULT and starts the probing, its ACCEPT draws
// the console's ACCEPT, and its RESULT for that ACCEPT ends the exchange, so the tests post in
// this order. The object below sets libcurl up before the tests run.
const hand::CurlGlobal curlGlobal;

long post(const std::string& baseUrl, const std::string& text) { return hand::postMessage(baseUrl, text); }
using hand::nextConsoleMessage;

const std::vector<uint8_t> kConsoleHashedId(20, 0x11);
const std::string kConsoleHashedIdText = "ERERERERERERERERERERERERERE=";  // Base64 of 20 x 0x11
const std::string kClientHashedIdText = "IiIiIiIiIiIiIiIiIiIiIiIiIiI=";   // 20 x 0x22

// Declaration order matters: address_ supplies the text for service_ and prober_, and feed_, loop_
// and recorder_ must exist before the objects built on them. Destruction runs the other way, so
// console_ goes before the service and feed it was given.
class ConsoleHolepunchTest : public ::testing::Test {
 protected:
  ConsoleHolepunchTest() {
    // Port 0 lets the kernel pick a free port. getsockname() reads it back, because the client's
    // OFFER must name the port where the probes are to arrive.
    clientFd_ = sim::bindSocket(address_.text(), 0, SOCK_DGRAM);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    getsockname(clientFd_, reinterpret_cast<sockaddr*>(&local), &length);
    std::string text;
    sim::numericAddress(local, &text, &clientPort_);
  }
  ~ConsoleHolepunchTest() override { close(clientFd_); }

  // The sid 0x5678 is 22136 in decimal, the value the client's messages carry as peerSid. Tests
  // take a fresh script and change single fields of it.
  sim::ConsoleExchangeScript script() {
    sim::ConsoleExchangeScript s;
    s.offer.sid = 0x5678;
    s.offer.localHashedId = kConsoleHashedId;
    s.offer.candidates = {{"LOCAL", "192.168.88.2", "0.0.0.0", prober_.port(), 0},
                          {"STATIC", address_.text(), "0.0.0.0", prober_.port(), 0}};
    s.offerReqId = 3;
    s.acceptReqId = 4;
    return s;
  }
  std::string clientOffer() const {
    return hand::clientMessageText("OFFER", 7, 4660, 22136,
                                   "[" + hand::candidateJson("STATIC", address_.text(), clientPort_) + "]",
                                   kClientHashedIdText);
  }
  // The candidate here is the console's end, the prober's address and port, where the OFFER named
  // the client's own socket. The hashed id is left empty.
  std::string clientAccept() const {
    return hand::clientMessageText("ACCEPT", 8, 4660, 22136,
                                   "[" + hand::candidateJson("STATIC", address_.text(), prober_.port()) + "]",
                                   "");
  }
  static std::string result(int reqId) { return hand::resultText(reqId); }
  // "<action> <reqId>" of each console message until `quiet` passes without one.
  std::vector<std::string> drain(std::chrono::milliseconds quiet) {
    std::vector<std::string> seen;
    // The quiet time starts again after each message, so a call lasts at least `quiet`, and longer
    // when messages come.
    while (std::optional<nlohmann::json> m = nextConsoleMessage(feed_, quiet))
      seen.push_back((*m)["action"].get<std::string>() + " " + std::to_string((*m)["reqId"].get<int>()));
    return seen;
  }

  sim::LoopbackAddress address_;
  sim::PollLoop loop_;
  sim::Recorder recorder_;
  sim::NotificationFeed feed_;
  sim::SessionManagerService service_{address_.text(), nullptr, {.feed = &feed_}};
  sim::ConsoleProber prober_{loop_, recorder_, address_.text(), 0, {.interval = 50ms}};
  sim::ConsoleHolepunch console_{service_, feed_};
  int clientFd_ = -1;
  uint16_t clientPort_ = 0;
};

TEST_F(ConsoleHolepunchTest, PlaysOneExchangeAsTheConsoleWould) {
  console_.begin(script(), prober_);
  std::optional<nlohmann::json> offer = nextConsoleMessage(feed_, 3s);
  ASSERT_TRUE(offer);
  // nlohmann::json keeps object keys sorted, so the text is compared in alphabetical order,
  // whatever order the console wrote. peerSid is 0 because the client's sid is not known before
  // its OFFER arrives.
  EXPECT_EQ(offer->dump(),
            R"({"action":"OFFER","connRequest":{"candidate":[{"addr":"192.168.88.2","mappedAddr":"0.0.0.0",)"
            R"("mappedPort":0,"port":)" +
                std::to_string(prober_.port()) + R"(,"type":"LOCAL"},{"addr":")" + address_.text() +
                R"(","mappedAddr":"0.0.0.0","mappedPort":0,"port":)" + std::to_string(prober_.port()) +
                R"(,"type":"STATIC"}],"defaultRouteMacAddr":"","localHashedId":")" + kConsoleHashedIdText +
                R"(","localPeerAddr":{"accountId":"0","platform":"REMOTE_PLAY"},"natType":2,"peerSid":0,)"
                R"("sid":22136,"skey":"AAAAAAAAAAAAAAAAAAAAAA=="},"error":0,"reqId":3})");

  EXPECT_EQ(post(service_.baseUrl(), result(3)), 204);
  EXPECT_EQ(post(service_.baseUrl(), clientOffer()), 204);
  std::optional<nlohmann::json> ack = nextConsoleMessage(feed_, 3s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->dump(), R"({"action":"RESULT","connRequest":{},"error":0,"reqId":7})");

  // The prober learnt the client's ids from the OFFER and probes its candidate.
  uint8_t request[100];
  pollfd p{clientFd_, POLLIN, 0};
  // poll() bounds the wait, as recv() would block for good if no probe came. The buffer is larger
  // than 88 bytes so that a longer datagram shows up as a wrong size instead of being cut to the
  // right one.
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  ASSERT_EQ(recv(clientFd_, request, sizeof request, 0), 88);
  EXPECT_EQ(request[0], 6);
  EXPECT_EQ(request[4], 0x22);   // the client's hashed id first
  EXPECT_EQ(request[36], 0x11);  // then the console's
  // The sids are big-endian and in the same order as the hashed ids: 0x12 << 8 | 0x34 is 4660, the
  // client's.
  EXPECT_EQ(request[68] << 8 | request[69], 4660);
  EXPECT_EQ(request[70] << 8 | request[71], 0x5678);

  EXPECT_EQ(post(service_.baseUrl(), clientAccept()), 204);
  std::optional<nlohmann::json> accept = nextConsoleMessage(feed_, 3s);
  ASSERT_TRUE(accept);
  EXPECT_EQ((*accept)["action"], "ACCEPT");
  EXPECT_EQ((*accept)["reqId"], 4);
  EXPECT_EQ((*accept)["connRequest"]["peerSid"], 4660);
  // ACCEPTs from both sides do not finish the exchange; the client's RESULT for reqId 4 must come
  // too.
  EXPECT_FALSE(console_.progress().done);
  EXPECT_EQ(post(service_.baseUrl(), result(4)), 204);
  ASSERT_TRUE(console_.waitFor([&] { return console_.progress().done; }, 3s));

  const sim::ExchangeProgress progress = console_.progress();
  EXPECT_TRUE(progress.clientAckedOffer);
  ASSERT_TRUE(progress.clientOffer && progress.clientOffer->connRequest);
  EXPECT_EQ(progress.clientOffer->readError, "");
  EXPECT_EQ(progress.clientOffer->connRequest->candidates.at(0),
            (sim::SessionCandidate{"STATIC", address_.text(), "0.0.0.0", clientPort_, 0}));
  EXPECT_EQ(progress.clientOffer->connRequest->localHashedId, std::vector<uint8_t>(20, 0x22));
  ASSERT_TRUE(progress.clientAccept && progress.clientAccept->connRequest);
  EXPECT_EQ(progress.clientAccept->connRequest->localHashedId, std::vector<uint8_t>{});
  EXPECT_EQ(console_.clientMessages().size(), 4u);
}

// One console plays all the cases, each begin() starting a new exchange. The client leaves OFFER 3
// unacknowledged here, which shows that the console's RESULT and ACCEPT do not wait for that.
TEST_F(ConsoleHolepunchTest, ScriptedDepartures) {
  struct Case {
    const char* name;
    std::function<void(sim::ConsoleExchangeScript&)> change;
    long offerStatus;
    std::vector<std::string> afterOffer;  // actions and reqIds the console sends for the client's OFFER
    std::vector<std::string> afterAccept;
  };
  // The wrong acknowledgement carries 4103, which is 7 + 4096, and comes ahead of the right one.
  // An OFFER refused with 403 is not acknowledged, and the ACCEPT after it draws nothing although
  // its own post gets 204. TERMINATE takes the reqId the ACCEPT would have had.
  const std::vector<Case> cases = {
      {"wrong acknowledgement first",
       [](auto& s) { s.wrongAckFirst = true; },
       204,
       {"RESULT 4103", "RESULT 7"},
       {"ACCEPT 4"}},
      {"failed OFFER post", [](auto& s) { s.offerPostStatus = 403; }, 403, {}, {}},
      {"no ACCEPT", [](auto& s) { s.accept = sim::ConsoleAccept::Withhold; }, 204, {"RESULT 7"}, {}},
      {"TERMINATE",
       [](auto& s) { s.accept = sim::ConsoleAccept::Terminate; },
       204,
       {"RESULT 7"},
       {"TERMINATE 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ConsoleExchangeScript s = script();
    c.change(s);
    console_.begin(s, prober_);
    EXPECT_EQ(drain(300ms), std::vector<std::string>{"OFFER 3"});
    EXPECT_EQ(post(service_.baseUrl(), clientOffer()), c.offerStatus);
    EXPECT_EQ(drain(300ms), c.afterOffer);
    EXPECT_EQ(post(service_.baseUrl(), clientAccept()), 204);
    EXPECT_EQ(drain(300ms), c.afterAccept);
  }

  // An OFFER without connection request, and a TERMINATE at any time.
  sim::ConsoleExchangeScript empty = script();
  empty.offerWithoutConnRequest = true;
  console_.begin(empty, prober_);
  std::optional<nlohmann::json> offer = nextConsoleMessage(feed_, 3s);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->dump(), R"({"action":"OFFER","connRequest":{},"error":0,"reqId":3})");
  console_.terminate();
  // Searching back from position 0 makes rfind() a starts-with test, so the reqId is left open.
  // at(0) throws if nothing was sent.
  EXPECT_EQ(drain(300ms).at(0).rfind("TERMINATE ", 0), 0u);
}

TEST_F(ConsoleHolepunchTest, NextExchangeBeginsOnceTheClientAcknowledgesTheAccept) {
  sim::ConsoleProber dataProber(loop_, recorder_, address_.text(), 0, {.interval = 50ms});
  sim::ConsoleExchangeScript data = script();
  data.offer.candidates = {{"LOCAL", address_.text(), "0.0.0.0", dataProber.port(), 0}};
  data.offerReqId = 5;
  data.acceptReqId = 6;
  console_.begin(script(), prober_);
  // Queues the data exchange without sending its OFFER, so the drain below finds OFFER 3 alone.
  console_.next(data, dataProber);
  EXPECT_EQ(drain(300ms), std::vector<std::string>{"OFFER 3"});
  EXPECT_EQ(post(service_.baseUrl(), result(3)), 204);
  EXPECT_EQ(post(service_.baseUrl(), clientOffer()), 204);
  EXPECT_EQ(post(service_.baseUrl(), clientAccept()), 204);
  EXPECT_EQ(drain(300ms), (std::vector<std::string>{"RESULT 7", "ACCEPT 4"}));

  // The client's acknowledgement of the ACCEPT ends the control exchange and pushes the data OFFER,
  // addressed to the client's sid.
  EXPECT_EQ(post(service_.baseUrl(), result(4)), 204);
  std::optional<nlohmann::json> offer = nextConsoleMessage(feed_, 3s);
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["action"], "OFFER");
  EXPECT_EQ((*offer)["reqId"], 5);
  EXPECT_EQ((*offer)["connRequest"]["peerSid"], 4660);
  EXPECT_EQ((*offer)["connRequest"]["candidate"][0]["port"], dataProber.port());
  // The control exchange has moved to finished(), and progress() now describes the data exchange,
  // whose OFFER is sent but not yet acknowledged.
  const std::vector<sim::ExchangeProgress> finished = console_.finished();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(finished[0].done);
  EXPECT_TRUE(console_.progress().offerSent);
  EXPECT_FALSE(console_.progress().clientAckedOffer);

  // The data exchange is played with the data prober.
  EXPECT_EQ(post(service_.baseUrl(), result(5)), 204);
  EXPECT_EQ(
      post(service_.baseUrl(),
           hand::clientMessageText("OFFER", 9, 4660, 22136,
                                   "[" + hand::candidateJson("STATIC", address_.text(), clientPort_) + "]",
                                   kClientHashedIdText)),
      204);
  // No ACCEPT follows, since the client has not posted its own in this exchange.
  EXPECT_EQ(drain(300ms), std::vector<std::string>{"RESULT 9"});
  EXPECT_TRUE(console_.progress().clientAckedOffer);
  EXPECT_TRUE(dataProber.waitFor([&] { return dataProber.roundsSent() > 0; }, 3s));
}

// post() blocks the test thread until the answer arrives, so the hook runs on another thread and
// `order` needs the mutex.
TEST_F(ConsoleHolepunchTest, HookRunsBeforeThePostIsAnswered) {
  std::vector<std::string> order;
  std::mutex mutex;
  console_.onClientMessage([&](const sim::ClientSessionMessage& m) {
    std::lock_guard lock(mutex);
    order.push_back("hook " + m.action);
  });
  console_.begin(script(), prober_);
  ASSERT_TRUE(nextConsoleMessage(feed_, 3s));
  EXPECT_EQ(post(service_.baseUrl(), result(3)), 204);
  {
    // The inner scope frees the mutex before the next post. If it were still held, the hook would
    // wait for the lock while this thread waited for the answer, until the transfer timed out
    // after 10 seconds and returned 0.
    std::lock_guard lock(mutex);
    order.push_back("answered");
  }
  EXPECT_EQ(post(service_.baseUrl(), "not json"), 204);
  std::lock_guard lock(mutex);
  // Text that cannot be read still reaches the hook, with an empty action, hence the second "hook
  // " with nothing after it.
  EXPECT_EQ(order, (std::vector<std::string>{"hook RESULT", "answered", "hook "}));
  EXPECT_EQ(console_.clientMessages().at(1).readError, "the message text is not a JSON object");
}

}  // namespace
