// Candidate probing against the simulated console's prober on loopback: the client's IPv4
// socket on one 127.0.0.N, the console's sockets on another. A further socket of the prober is a
// sender that is none of the console's candidates, as a NAT that changes ports would show it.
#include "console_link/core/internet/holepunch_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console_link/tests/holepunch_test_support.h"
#include "testing/console_sim/console_prober.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"

namespace {

using namespace std::chrono_literals;
using core::ErrorCode;

constexpr uint16_t kClientSid = 0x1234;
constexpr uint16_t kConsoleSid = 0x5678;

const sim::ProbeIds kIds{countingHashedId(0xc0), countingHashedId(0x10), kClientSid, kConsoleSid};

// A UDP socket of the test's own that reads the TTL each datagram arrived with.
class TtlPeer {
 public:
  struct Datagram {
    std::vector<uint8_t> bytes;
    uint16_t port = 0;  // the sender's
    int ttl = -1;
  };

  explicit TtlPeer(const sim::LoopbackAddress& address) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    const sockaddr_in bound = address.sockaddr(0);
    bind(fd_, reinterpret_cast<const sockaddr*>(&bound), sizeof bound);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~TtlPeer() { close(fd_); }
  TtlPeer(const TtlPeer&) = delete;
  TtlPeer& operator=(const TtlPeer&) = delete;

  uint16_t port() const { return port_; }

  std::optional<Datagram> receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    Datagram d;
    d.bytes.resize(2048);
    sockaddr_in from{};
    iovec iov{d.bytes.data(), d.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &msg, 0);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<size_t>(n));
    d.port = ntohs(from.sin_port);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
        std::memcpy(&d.ttl, CMSG_DATA(c), sizeof d.ttl);
    return d;
  }

  void send(const std::string& address, uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct Outcome {
  ErrorCode result = ErrorCode::Unknown;
  int sock = -1;
  core::Candidate selected{};
  std::chrono::steady_clock::duration took{};
};

class HolepunchProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    descriptorsBefore_ = openDescriptors();
    core::log_init(&log_, core::kLogAll, sim::LogCapture::callback, &logs_);
    ASSERT_EQ(core::holepunch_session_init(&session_, &log_), ErrorCode::Success);
    setExchangeIds(session_, kIds);
    session_.probe_round_ms = 50;
    session_.probe_quiet_ms = 300;
    session_.ipv4_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(session_.ipv4_sock, 0);
    const sockaddr_in bound = clientAddress_.sockaddr(0);
    ASSERT_EQ(bind(session_.ipv4_sock, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(session_.ipv4_sock, reinterpret_cast<sockaddr*>(&local), &length);
    clientPort_ = ntohs(local.sin_port);
    local_[0] = probeCandidate(core::kCandidateLocal, clientAddress_.text(), clientPort_);
    local_[1] = probeCandidate(core::kCandidateStatic, "198.51.100.7", clientPort_);
  }
  void TearDown() override {
    prober_.reset();
    core::holepunch_session_fini(&session_);
    EXPECT_EQ(openDescriptors(), descriptorsBefore_) << "a descriptor outlived the probing";
  }

  sim::ConsoleProber& prober(sim::ProberOptions options) {
    options.ids = kIds;
    prober_ = std::make_unique<sim::ConsoleProber>(loop_, recorder_, consoleAddress_.text(), 0, options);
    return *prober_;
  }
  sim::ProbeTarget clientTarget() const { return {clientAddress_.text(), clientPort_}; }

  // A console that answers nothing, and a sender without the exchange's ids on another of its
  // ports that sends requests every 20 ms for far longer than any probing lasts.
  void junkSender() {
    auto& console = prober({.layout = sim::ProbeIdLayout::Absent,
                            .answer = sim::ProbeAnswer::Ignore,
                            .interval = 20ms,
                            .rounds = 10000});
    const size_t other = console.openSocket();
    console.configure([&](sim::ProberOptions& o) { o.requestSocket = other; });
    console.probe({clientTarget()});
  }

  Outcome probe(core::CandidateType type = core::kCandidateStatic) {
    const core::Candidate console = probeCandidate(type, consoleAddress_.text(), prober_->port());
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    outcome.result = core::check_candidates(&session_, local_, &console, 1, &outcome.sock, &outcome.selected);
    outcome.took = std::chrono::steady_clock::now() - start;
    if (outcome.sock >= 0) close(outcome.sock);
    return outcome;
  }

  // The client's requests the prober received on its socket 0.
  size_t clientRequests() const {
    size_t count = 0;
    for (const sim::ProbeRecord& r : prober_->received())
      if (r.socket == 0 && r.message && r.message->isRequest()) count++;
    return count;
  }

  // The bytes of the hex dump logged right after the line that contains marker.
  std::vector<uint8_t> dumpAfter(const std::string& marker) const {
    const std::vector<sim::LogLine> lines = logs_.lines();
    std::vector<uint8_t> bytes;
    size_t i = 0;
    while (i < lines.size() && lines[i].text.find(marker) == std::string::npos) i++;
    // The column header, then one row per 16 bytes: a 6-wide offset, a blank, 16 "xx " cells.
    for (i += 2; i < lines.size(); i++) {
      const std::string& row = lines[i].text;
      if (row.size() < 7 + 48 || row[6] != ' ') break;
      for (size_t cell = 0; cell < 16; cell++) {
        const std::string hex = row.substr(7 + 3 * cell, 2);
        if (hex == "  ") break;
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex, nullptr, 16)));
      }
      if (bytes.size() % 16 != 0) break;
    }
    return bytes;
  }

  size_t descriptorsBefore_ = 0;
  core::Log log_{};
  sim::LogCapture logs_;
  core::HolepunchSession session_{};
  sim::LoopbackAddress clientAddress_;
  sim::LoopbackAddress consoleAddress_;
  uint16_t clientPort_ = 0;
  core::Candidate local_[2]{};
  sim::PollLoop loop_;
  sim::Recorder recorder_;
  std::unique_ptr<sim::ConsoleProber> prober_;
};

TEST_F(HolepunchProbeTest, SilentConsoleGetsTwentyResendsThenHostUnreachable) {
  prober({}).silent();
  const Outcome outcome = probe();
  EXPECT_EQ(outcome.result, ErrorCode::HostUnreach);
  EXPECT_EQ(outcome.sock, -1);
  // The first request and 20 resends, each round waited out: 21 rounds of 50 ms.
  EXPECT_TRUE(prober_->waitFor([&] { return clientRequests() >= 21; }, 2s));
  EXPECT_EQ(clientRequests(), 21u);
  EXPECT_GE(outcome.took, 21 * 50ms);
  EXPECT_TRUE(logs_.contains(
      "check_candidates: Resending requests to all candidates TRY 20... waiting for 1st response"));
  EXPECT_FALSE(logs_.contains("TRY 21"));
  EXPECT_TRUE(logs_.contains("check_candidates: Waiting for candidate responses timed out"));
  EXPECT_EQ(session_.ipv4_sock, -1);
}

TEST_F(HolepunchProbeTest, ResponseWithoutConsoleRequestEndsInTimeout) {
  prober({.sendRequests = false});
  const Outcome outcome = probe();
  EXPECT_EQ(outcome.result, ErrorCode::Timeout);
  EXPECT_EQ(outcome.sock, -1);
  EXPECT_TRUE(logs_.contains("Selected Candidate"));
}

TEST_F(HolepunchProbeTest, ConsoleRequestThenResponseSelectsTheCandidate) {
  // Mapped address: from the client's LOCAL candidate for a LOCAL console candidate, from the
  // second one otherwise.
  struct Case {
    core::CandidateType type;
    size_t local;
  };
  for (const Case c : {Case{core::kCandidateLocal, 0}, Case{core::kCandidateStatic, 1}}) {
    SCOPED_TRACE(c.type);
    if (session_.ipv4_sock < 0) {
      // A second round needs a fresh client socket.
      TearDown();
      SetUp();
    }
    prober({.answer = sim::ProbeAnswer::AfterOwnAnswered, .interval = 20ms}).probe({clientTarget()});
    const core::Candidate console = probeCandidate(c.type, consoleAddress_.text(), prober_->port());
    int sock = -1;
    core::Candidate selected{};
    EXPECT_EQ(core::check_candidates(&session_, local_, &console, 1, &sock, &selected), ErrorCode::Success);
    ASSERT_GE(sock, 0);
    EXPECT_STREQ(selected.addr, consoleAddress_.text().c_str());
    EXPECT_EQ(selected.port, prober_->port());
    EXPECT_STREQ(selected.addr_mapped, local_[c.local].addr);
    EXPECT_EQ(selected.port_mapped, local_[c.local].port);
    EXPECT_EQ(session_.ipv4_sock, -1);
    // The socket is connected to the console.
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ASSERT_EQ(getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length), 0);
    EXPECT_EQ(ntohs(peer.sin_port), prober_->port());
    EXPECT_TRUE(prober_->selected().has_value());
    EXPECT_TRUE(logs_.contains("Responding to request"));
    close(sock);
    prober_.reset();
  }
}

TEST_F(HolepunchProbeTest, SenderFromAnotherPortIsTakenOnlyWithTheExchangeIds) {
  // The console probes and answers from a port that is none of its candidates: with this
  // exchange's ids (in either order) that sender becomes a DERIVED candidate and is selected,
  // its mapping from the second local candidate (127.0.0.N is not a private range); without
  // them it is never taken.
  struct Case {
    sim::ProbeIdLayout layout;
    ErrorCode result;
  };
  for (const Case c : {Case{sim::ProbeIdLayout::ClientFirst, ErrorCode::Success},
                       Case{sim::ProbeIdLayout::ConsoleFirst, ErrorCode::Success},
                       Case{sim::ProbeIdLayout::Absent, ErrorCode::HostUnreach}}) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    if (session_.ipv4_sock < 0) {
      TearDown();
      logs_.clear();
      SetUp();
    }
    auto& console =
        prober({.layout = c.layout, .answer = sim::ProbeAnswer::AfterOwnAnswered, .interval = 20ms});
    const size_t other = console.openSocket();
    console.configure([&](sim::ProberOptions& o) {
      o.answerSocket = other;
      o.requestSocket = other;
    });
    console.probe({clientTarget()});
    const Outcome outcome = probe();
    EXPECT_EQ(outcome.result, c.result);
    if (c.result == ErrorCode::Success) {
      EXPECT_EQ(outcome.selected.type, core::kCandidateDerived);
      EXPECT_EQ(outcome.selected.port, console.port(other));
      EXPECT_STREQ(outcome.selected.addr_mapped, local_[1].addr);
      EXPECT_EQ(outcome.selected.port_mapped, local_[1].port);
      EXPECT_TRUE(logs_.contains("check_candidates: Received new candidate at"));
    } else {
      EXPECT_FALSE(logs_.contains("Received new candidate"));
      EXPECT_TRUE(logs_.contains("its first hashed id is not this exchange's"));
    }
    prober_.reset();
  }
}

TEST_F(HolepunchProbeTest, FourthDerivedSenderIsIgnored) {
  auto& console = prober({.answer = sim::ProbeAnswer::Ignore, .sendRequests = false});
  for (int i = 0; i < 4; i++) console.sendRequest(clientTarget(), console.openSocket());
  const Outcome outcome = probe();
  EXPECT_EQ(outcome.result, ErrorCode::HostUnreach);
  EXPECT_EQ(logs_.count("check_candidates: Received new candidate at"), 3u);
  EXPECT_EQ(logs_.count("check_candidates: Received more than 3 extra candidates skipping this one"), 1u);
  // Each derived sender got an answer and the client's own request.
  EXPECT_EQ(logs_.count("Responding to request"), 3u);
}

TEST_F(HolepunchProbeTest, WrongSizeFailsFromACandidateAndIsIgnoredFromOthers) {
  // The datagram's real size counts: 100 bytes are not an 88-byte message cut short.
  struct Case {
    size_t size;
    bool fromCandidate;
    ErrorCode result;
  };
  for (const Case c : {Case{50, true, ErrorCode::Network}, Case{100, true, ErrorCode::Network},
                       Case{50, false, ErrorCode::HostUnreach}, Case{100, false, ErrorCode::HostUnreach}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.fromCandidate ? " from candidate" : " from another port"));
    if (session_.ipv4_sock < 0) {
      TearDown();
      logs_.clear();
      SetUp();
    }
    auto& console = prober({.answerSize = c.size, .sendRequests = false});
    if (!c.fromCandidate) {
      const size_t other = console.openSocket();
      console.configure([&](sim::ProberOptions& o) { o.answerSocket = other; });
    }
    const Outcome outcome = probe();
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(
        logs_.contains("check_candidates: Received response of unexpected size " + std::to_string(c.size)),
        c.fromCandidate);
    prober_.reset();
  }
}

TEST_F(HolepunchProbeTest, ResponseWithAnotherRequestIdIsDumpedAndIgnored) {
  prober({.answer = sim::ProbeAnswer::WrongRequestId, .sendRequests = false});
  const Outcome outcome = probe();
  EXPECT_EQ(outcome.result, ErrorCode::HostUnreach);
  EXPECT_TRUE(logs_.contains("check_candidates: Received response with unexpected request ID from"));

  // The dumps show the client's request id, the id the console echoed and the whole response.
  std::vector<uint8_t> request;
  for (const sim::ProbeRecord& r : prober_->received())
    if (r.message && r.message->isRequest()) request = r.bytes;
  const std::vector<sim::ProbeSent> sent = prober_->sent();
  ASSERT_EQ(request.size(), 88u);
  ASSERT_FALSE(sent.empty());
  const std::vector<uint8_t>& response = sent.front().bytes;
  ASSERT_EQ(response.size(), 88u);
  EXPECT_EQ(dumpAfter("check_candidates: Request ID expected:"),
            std::vector<uint8_t>(request.begin() + 75, request.begin() + 80));
  EXPECT_EQ(dumpAfter("check_candidates: Request ID received:"),
            std::vector<uint8_t>(response.begin() + 75, response.begin() + 80));
  EXPECT_EQ(dumpAfter("check_candidates: Full response received:"), response);
  EXPECT_NE(dumpAfter("check_candidates: Request ID expected:"),
            dumpAfter("check_candidates: Request ID received:"));
}

TEST_F(HolepunchProbeTest, RandomAllocationProbesFromExtraSocketsThatLiveLongOnceReached) {
  // Under random allocation three extra sockets send the first request to the STATIC candidate
  // with a TTL of 2 (enough to open the client's own NAT, not to reach the console). A console
  // request that arrives on one of them raises its TTL to 64 before the answer and the client's
  // own request go back; the console's response there selects that socket.
  session_.stun_random_allocation = true;
  session_.random_allocation_extra_sockets = 3;
  TtlPeer console(consoleAddress_);
  const core::Candidate candidate_ =
      probeCandidate(core::kCandidateStatic, consoleAddress_.text(), console.port());
  Outcome outcome;
  std::thread probing([&] {
    outcome.result =
        core::check_candidates(&session_, local_, &candidate_, 1, &outcome.sock, &outcome.selected);
  });

  // The first requests: one from the offer's socket, one from each extra socket, all alike.
  std::vector<TtlPeer::Datagram> first;
  while (first.size() < 4) {
    std::optional<TtlPeer::Datagram> d = console.receive(5s);
    if (!d) break;
    const bool seen =
        std::any_of(first.begin(), first.end(), [&](const auto& f) { return f.port == d->port; });
    if (!seen) first.push_back(*d);
  }
  ASSERT_EQ(first.size(), 4u) << logs_.dump();
  uint16_t extraPort = 0;
  for (const TtlPeer::Datagram& d : first) {
    SCOPED_TRACE(d.port);
    EXPECT_EQ(d.bytes, first.front().bytes);
    ASSERT_EQ(d.bytes.size(), 88u);
    EXPECT_EQ(d.bytes[0], 6);
    EXPECT_EQ(d.ttl, d.port == clientPort_ ? 64 : 2);
    if (d.port != clientPort_) extraPort = d.port;
  }
  EXPECT_TRUE(logs_.contains("check_candidates: Opened 3 NAT probing sockets"));

  // The console's request to one extra socket: the answer and the client's request come back
  // from it at TTL 64.
  sim::ProbeRequestId consoleId = {0xe1, 0xe2, 0xe3, 0xe4, 0xe5};
  console.send(clientAddress_.text(), extraPort,
               sim::encodeProbe(sim::probeRequest(kIds, sim::ProbeIdLayout::ClientFirst, consoleId)));
  std::optional<std::vector<uint8_t>> answer;
  std::optional<std::vector<uint8_t>> request;
  while (!answer || !request) {
    std::optional<TtlPeer::Datagram> d = console.receive(5s);
    ASSERT_TRUE(d) << logs_.dump();
    if (d->port != extraPort) continue;
    EXPECT_EQ(d->ttl, 64);
    (d->bytes[0] == 7 ? answer : request) = d->bytes;
  }
  const std::optional<sim::ProbeMessage> decoded = sim::decodeProbe(*answer);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->requestId, consoleId);
  EXPECT_EQ(*request, first.front().bytes);

  sim::ProbeRequestId clientId;
  std::copy(request->begin() + 75, request->begin() + 80, clientId.begin());
  const std::optional<sim::ProbeMessage> response =
      sim::probeResponse(kIds, sim::ProbeIdLayout::ClientFirst, clientId, clientAddress_.text(), extraPort);
  ASSERT_TRUE(response);
  console.send(clientAddress_.text(), extraPort, sim::encodeProbe(*response));
  probing.join();

  EXPECT_EQ(outcome.result, ErrorCode::Success) << logs_.dump();
  ASSERT_GE(outcome.sock, 0);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(getsockname(outcome.sock, reinterpret_cast<sockaddr*>(&local), &length), 0);
  EXPECT_EQ(ntohs(local.sin_port), extraPort) << "the extra socket the console reached is selected";
  EXPECT_EQ(outcome.selected.port, console.port());
  EXPECT_EQ(session_.ipv4_sock, -1);
  close(outcome.sock);
  // The two other extra sockets and the offer's socket are closed (TearDown counts them).
}

TEST_F(HolepunchProbeTest, JunkTrafficNeitherLengthensARoundNorOutlivesTheResendLimit) {
  junkSender();
  const Outcome outcome = probe();
  EXPECT_EQ(outcome.result, ErrorCode::HostUnreach);
  // The first request and 20 resends, one a round, while the junk went on.
  EXPECT_TRUE(prober_->waitFor([&] { return clientRequests() >= 21; }, 2s));
  EXPECT_EQ(clientRequests(), 21u);
  EXPECT_TRUE(logs_.contains("check_candidates: Ignoring probe from"));
  EXPECT_GE(outcome.took, 21 * 50ms);
  EXPECT_LT(outcome.took, 10s) << "junk kept restarting the round";
  prober_->stopProbing();
}

TEST_F(HolepunchProbeTest, ACancelEndsTheProbingWithinARoundUnderJunkTraffic) {
  session_.probe_round_ms = 500;
  junkSender();
  std::chrono::steady_clock::time_point canceledAt;
  std::thread canceler([&] {
    // Once the client has resent its request, so the cancel falls inside a round.
    prober_->waitFor([&] { return clientRequests() >= 2; }, 5s);
    std::this_thread::sleep_for(100ms);
    canceledAt = std::chrono::steady_clock::now();
    core::holepunch_session_cancel(&session_);
  });
  const Outcome outcome = probe();
  const auto ended = std::chrono::steady_clock::now();
  canceler.join();
  EXPECT_EQ(outcome.result, ErrorCode::Canceled) << logs_.dump();
  EXPECT_EQ(outcome.sock, -1);
  EXPECT_LT(ended - canceledAt, 1s) << "the cancel was not seen within a round";
  EXPECT_TRUE(logs_.contains("check_candidates: canceled"));
  EXPECT_FALSE(session_.cancel) << "the cancel is used up";
  EXPECT_EQ(session_.ipv4_sock, -1);
  prober_->stopProbing();
}

}  // namespace
