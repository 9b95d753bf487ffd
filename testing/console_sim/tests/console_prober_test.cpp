// The console's side of candidate probing against a client written here by hand: a plain UDP
// socket sends probe requests and responses whose 88 bytes the test lays out itself, and reads
// what the console sends back (answers, its own requests, the faults a test can ask for).
#include "testing/console_sim/console_prober.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/tests/hand_client.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Checks the encoding of probe messages first, then the running prober against a client socket on
// the same address. Expected datagrams are built by offset, apart from the encoder under test,
// with type 6 for a request and 7 for a response. The prober tests follow one pattern: create a
// prober with options, exchange datagrams, then wait for its records before reading them. A
// response counts when it echoes the console's request id; that selects its sender and ends the
// probing.
sim::ProbeHashedId hashedId(uint8_t first) {
  sim::ProbeHashedId id{};
  for (size_t i = 0; i < id.size(); i++) id[i] = static_cast<uint8_t>(first + i);
  return id;
}

// The hashed ids count up from different starts, 0xc0 and 0x10, and the sids differ in all four
// bytes, so swapped or shifted fields cannot compare equal.
const sim::ProbeIds kIds{hashedId(0xc0), hashedId(0x10), 0x1234, 0x5678};
const sim::ProbeRequestId kClientRequestId = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5};
const sim::ProbeRequestId kConsoleRequestId = {0xb1, 0xb2, 0xb3, 0xb4, 0xb5};

using hand::probeBytes;

// The six address bytes of a response from the sids 0x1234, 0x5678 in the table's order.
Bytes encodedAddress(const std::string& address, uint16_t port) {
  return hand::encodedAddress(address, port, 0x1234, 0x5678);
}

// Adds a default wait of 3 seconds for datagrams that are expected. Checks that nothing arrives
// pass a short time instead, because they use it up in full.
struct Client : hand::UdpClient {
  using hand::UdpClient::UdpClient;
  std::optional<hand::Datagram> receive(std::chrono::milliseconds timeout = 3s) {
    return hand::UdpClient::receive(timeout);
  }
};
using Datagram = hand::Datagram;

class ConsoleProberTest : public ::testing::Test {
 protected:
  // Fills in the shared ids, and the request id unless the test chose one, so that the bytes of
  // the console's requests are known in advance. A second call replaces the prober and ends the
  // life of the one returned before, so a reference holds until the next call. Port 0 matters
  // here, as the new prober is built while the old one still exists.
  sim::ConsoleProber& prober(sim::ProberOptions options) {
    options.ids = kIds;
    if (!options.requestId) options.requestId = kConsoleRequestId;
    prober_ = std::make_unique<sim::ConsoleProber>(loop_, recorder_, address_.text(), 0, options);
    return *prober_;
  }
  Bytes clientRequest() {
    return probeBytes(6, kIds.clientHashedId, kIds.consoleHashedId, 0x1234, 0x5678, kClientRequestId);
  }

  // prober_ is declared last and so destroyed first, before the loop and recorder it was given.
  sim::LoopbackAddress address_;
  sim::PollLoop loop_;
  sim::Recorder recorder_;
  Client client_{address_.text()};
  std::unique_ptr<sim::ConsoleProber> prober_;
};

TEST_F(ConsoleProberTest, ProbeMessagesMatchTheTableByteForByte) {
  // Golden vector: sids 0x1234 and 0x5678, requester 45.45.0.1:50000.
  sim::ProbeMessage response =
      *sim::probeResponse(kIds, sim::ProbeIdLayout::ClientFirst, kClientRequestId, "45.45.0.1", 50000);
  const Bytes encoded = sim::encodeProbe(response);
  // The address 2d 2d 00 01 XOR the sid bytes 12 34 56 78 gives 3f 19 56 79. The port 50000 is c3
  // 50, and XOR 12 34, the key from its start again, gives d1 64. Literal bytes here also check
  // the helper that the next comparison relies on.
  EXPECT_EQ(Bytes(encoded.begin() + 80, encoded.begin() + 86), (Bytes{0x3f, 0x19, 0x56, 0x79, 0xd1, 0x64}));
  EXPECT_EQ(encoded, probeBytes(7, kIds.clientHashedId, kIds.consoleHashedId, 0x1234, 0x5678,
                                kClientRequestId, encodedAddress("45.45.0.1", 50000)));
  const auto decoded = sim::decodeProbe(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->isResponse());
  EXPECT_TRUE(decoded->reservedZero);
  // Decoding needs no ids from outside, because the key is in the message itself, in bytes 68 to
  // 71.
  EXPECT_EQ(sim::decodeProbeAddress(*decoded), (std::pair<std::string, uint16_t>{"45.45.0.1", 50000}));
  EXPECT_EQ(sim::probeIdLayout(*decoded, kIds), sim::ProbeIdLayout::ClientFirst);

  // The ids in the other order are recognised as such, others not at all; sizes other than 88 are
  // no probe; an IPv6 requester encodes its first four bytes.
  const Bytes swapped =
      probeBytes(6, kIds.consoleHashedId, kIds.clientHashedId, 0x5678, 0x1234, kClientRequestId);
  EXPECT_EQ(sim::probeIdLayout(*sim::decodeProbe(swapped), kIds), sim::ProbeIdLayout::ConsoleFirst);
  // One foreign hashed id is enough to leave the layout unrecognised, even though the other id and
  // both sids are right.
  const Bytes other = probeBytes(6, hashedId(1), kIds.consoleHashedId, 0x1234, 0x5678, kClientRequestId);
  EXPECT_EQ(sim::probeIdLayout(*sim::decodeProbe(other), kIds), std::nullopt);
  EXPECT_FALSE(sim::decodeProbe(Bytes(87, 0)));
  EXPECT_FALSE(sim::decodeProbe(Bytes(89, 0)));
  Bytes stray = clientRequest();
  // Byte 87 lies behind the address, which ends at byte 85. A value there does not stop the
  // message from being decoded; it just clears reservedZero.
  stray[87] = 1;
  EXPECT_FALSE(sim::decodeProbe(stray)->reservedZero);
  sim::ProbeMessage v6 =
      *sim::probeResponse(kIds, sim::ProbeIdLayout::ClientFirst, kClientRequestId, "2001:db8::1", 1);
  EXPECT_EQ(Bytes(v6.address.begin(), v6.address.begin() + 4),
            (Bytes{0x20 ^ 0x12, 0x01 ^ 0x34, 0x0d ^ 0x56, 0xb8 ^ 0x78}));
  EXPECT_FALSE(sim::probeResponse(kIds, sim::ProbeIdLayout::ClientFirst, kClientRequestId, "console", 1));
}

TEST_F(ConsoleProberTest, AnswersRequestsAsOptionsSay) {
  struct Case {
    const char* name;
    sim::ProberOptions options;
    Bytes expected;  // the answer; empty: none
  };
  const Bytes address = encodedAddress(client_.address(), client_.port());
  const Bytes right =
      probeBytes(7, kIds.clientHashedId, kIds.consoleHashedId, 0x1234, 0x5678, kClientRequestId, address);
  sim::ProbeRequestId wrongId = kClientRequestId;
  wrongId[4] ^= 0x5a;
  // The cut falls inside the second hashed id, which takes bytes 36 to 55, so the short answer has
  // neither sids nor a request id.
  Bytes cut(right.begin(), right.begin() + 50);
  Bytes padded = right;
  padded.resize(100, 0);
  // The console's ids first: the XOR key (bytes 68..71) is then 56 78 12 34.
  uint8_t raw[4];
  inet_pton(AF_INET, client_.address().c_str(), raw);
  const Bytes swappedAddress = {static_cast<uint8_t>(raw[0] ^ 0x56),
                                static_cast<uint8_t>(raw[1] ^ 0x78),
                                static_cast<uint8_t>(raw[2] ^ 0x12),
                                static_cast<uint8_t>(raw[3] ^ 0x34),
                                static_cast<uint8_t>((client_.port() >> 8) ^ 0x56),
                                static_cast<uint8_t>((client_.port() & 0xff) ^ 0x78)};
  // Without ids the key is zero: the address in the clear.
  const Bytes plainAddress = {raw[0],
                              raw[1],
                              raw[2],
                              raw[3],
                              static_cast<uint8_t>(client_.port() >> 8),
                              static_cast<uint8_t>(client_.port())};
  // sendRequests is off in all the cases, so a datagram that reaches the client can only be an
  // answer and the first one received is the one to compare.
  const std::vector<Case> cases = {
      {"answer", {.sendRequests = false}, right},
      {"wrong request id",
       {.answer = sim::ProbeAnswer::WrongRequestId, .sendRequests = false},
       probeBytes(7, kIds.clientHashedId, kIds.consoleHashedId, 0x1234, 0x5678, wrongId, address)},
      {"50 bytes", {.answerSize = 50, .sendRequests = false}, cut},
      {"100 bytes", {.answerSize = 100, .sendRequests = false}, padded},
      {"console first",
       {.layout = sim::ProbeIdLayout::ConsoleFirst, .sendRequests = false},
       probeBytes(7, kIds.consoleHashedId, kIds.clientHashedId, 0x5678, 0x1234, kClientRequestId,
                  swappedAddress)},
      {"no ids",
       {.layout = sim::ProbeIdLayout::Absent, .sendRequests = false},
       probeBytes(7, {}, {}, 0, 0, kClientRequestId, plainAddress)},
      {"ignore", {.answer = sim::ProbeAnswer::Ignore, .sendRequests = false}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ConsoleProber& console = prober(c.options);
    client_.send(address_.text(), console.port(), clientRequest());
    // That no answer comes can be shown only by waiting, so that case gets a short time, while an
    // expected answer may take up to 3 seconds.
    const std::optional<Datagram> answer = client_.receive(c.expected.empty() ? 300ms : 3s);
    if (c.expected.empty()) {
      EXPECT_FALSE(answer);
    } else {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->bytes, c.expected);
      EXPECT_EQ(answer->fromPort, console.port());
    }
    // Without this wait at(0) could throw on an empty list. In the ignore case it also proves that
    // the request arrived and was left unanswered, not lost.
    ASSERT_TRUE(console.waitFor([&] { return console.received().size() == 1; }, 3s));
    const sim::ProbeRecord record = console.received().at(0);
    EXPECT_EQ(record.peerPort, client_.port());
    EXPECT_EQ(record.bytes, clientRequest());
    EXPECT_EQ(record.answered, !c.expected.empty());
    EXPECT_TRUE(console.sent().size() == (c.expected.empty() ? 0u : 1u));
  }
}

TEST_F(ConsoleProberTest, ProbesTargetsUntilOneAnswersWithItsRequestId) {
  sim::ConsoleProber& console = prober({.interval = 50ms, .rounds = 40});
  Client other(address_.text());  // a candidate that never answers
  // Taken before probe(), so a delay in delivery can lengthen the measured time but not shorten
  // it. With rounds at 0, 50 and 100 ms the third cannot arrive before 100 ms.
  const auto start = std::chrono::steady_clock::now();
  console.probe({{client_.address(), client_.port()}, {other.address(), other.port()}});
  const Bytes request =
      probeBytes(6, kIds.clientHashedId, kIds.consoleHashedId, 0x1234, 0x5678, kConsoleRequestId);
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  for (int i = 0; i < 3; i++) {
    std::optional<Datagram> d = client_.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, request);
    EXPECT_EQ(d->fromPort, console.port());
    arrivals.push_back(std::chrono::steady_clock::now());
  }
  EXPECT_GE(arrivals.back() - start, 100ms);  // three rounds are at least two intervals apart

  // A response with another request id does not count; the right one selects this client.
  sim::ProbeRequestId wrong = kConsoleRequestId;
  wrong[0] ^= 1;
  client_.send(address_.text(), console.port(),
               probeBytes(7, kIds.clientHashedId, kIds.consoleHashedId, 0x1234, 0x5678, wrong));
  // The wrong response must be recorded first; otherwise the next check could pass merely because
  // it had not been handled yet.
  ASSERT_TRUE(console.waitFor([&] { return console.received().size() == 1; }, 3s));
  EXPECT_FALSE(console.selected());
  client_.send(address_.text(), console.port(),
               probeBytes(7, kIds.clientHashedId, kIds.consoleHashedId, 0x1234, 0x5678, kConsoleRequestId,
                          encodedAddress(address_.text(), console.port())));
  ASSERT_TRUE(console.waitFor([&] { return console.selected().has_value(); }, 3s));
  EXPECT_EQ(*console.selected(), (sim::ProbeTarget{client_.address(), client_.port()}));
  // No rounds after that: at most one still under way.
  const size_t rounds = console.roundsSent();
  // Empties the socket of requests sent before the selection and stops at the first 50 ms without
  // one. The 300 ms after it would have room for about six more rounds.
  while (client_.receive(50ms)) {
  }
  EXPECT_FALSE(client_.receive(300ms));
  EXPECT_EQ(console.roundsSent(), rounds);
  // Fewer than the 40 rounds allowed, so the selection ended the probing and not the round limit.
  EXPECT_LT(rounds, 40u);
  EXPECT_EQ(console.received().size(), 2u);
}

TEST_F(ConsoleProberTest, HeldAnswerFollowsTheClientsAnswerToTheConsolesRequest) {
  sim::ConsoleProber& console = prober({.answer = sim::ProbeAnswer::AfterOwnAnswered, .interval = 50ms});
  client_.send(address_.text(), console.port(), clientRequest());
  // The client's request has to be in and held before probing starts, or the test would not show
  // that the answer was kept back.
  ASSERT_TRUE(console.waitFor([&] { return console.received().size() == 1; }, 3s));
  EXPECT_FALSE(console.received().at(0).answered);
  console.probe({{client_.address(), client_.port()}});
  std::optional<Datagram> first = client_.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes[0], 6);  // the console's request comes first
  client_.send(address_.text(), console.port(),
               probeBytes(7, kIds.clientHashedId, kIds.consoleHashedId, 0x1234, 0x5678, kConsoleRequestId,
                          encodedAddress(address_.text(), console.port())));
  // Then the held answer, possibly after one more round of requests.
  std::optional<Datagram> next;
  // Skips further requests of type 6. The loop ends at another type, or with `next` empty after 3
  // seconds of silence, which the assertion below turns into a failure.
  while ((next = client_.receive()) && next->bytes[0] == 6) {
  }
  ASSERT_TRUE(next);
  EXPECT_EQ(next->bytes, probeBytes(7, kIds.clientHashedId, kIds.consoleHashedId, 0x1234, 0x5678,
                                    kClientRequestId, encodedAddress(client_.address(), client_.port())));
  // The record made when the request came in is updated once the held answer goes out; the same
  // entry read false above.
  EXPECT_TRUE(console.received().at(0).answered);
}

TEST_F(ConsoleProberTest, OtherSourcePortsSilenceAndRawBytes) {
  sim::ConsoleProber& console = prober({.sendRequests = false});
  const size_t second = console.openSocket();
  const size_t third = console.openSocket();
  ASSERT_NE(console.port(second), console.port());
  // Changes the options of the running prober, because the socket's index is not known until
  // openSocket() has returned it. The request still goes to the first port, and the answer leaves
  // from the second.
  console.configure([&](sim::ProberOptions& o) { o.answerSocket = second; });
  client_.send(address_.text(), console.port(), clientRequest());
  std::optional<Datagram> answer = client_.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->fromPort, console.port(second));
  EXPECT_EQ(answer->bytes.size(), 88u);

  const Bytes fifty(50, 0x06);
  console.sendBytes({client_.address(), client_.port()}, fifty, third);
  std::optional<Datagram> raw = client_.receive();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->bytes, fifty);
  EXPECT_EQ(raw->fromPort, console.port(third));
  // An explicit request goes out although sendRequests is off.
  console.sendRequest({client_.address(), client_.port()}, third);
  ASSERT_TRUE((raw = client_.receive()));
  EXPECT_EQ(raw->bytes,
            probeBytes(6, kIds.clientHashedId, kIds.consoleHashedId, 0x1234, 0x5678, kConsoleRequestId));

  // Silent: records what arrives, with arrival times and any size, sends nothing.
  console.silent();
  console.probe({{client_.address(), client_.port()}});
  const auto before = std::chrono::steady_clock::now();
  client_.send(address_.text(), console.port(), clientRequest());
  client_.send(address_.text(), console.port(third), Bytes(100, 0));
  // Three records in all: index 0 is the request from the start of the test, 1 and 2 are the
  // datagrams just sent.
  ASSERT_TRUE(console.waitFor([&] { return console.received().size() == 3; }, 3s));
  EXPECT_FALSE(client_.receive(300ms));
  const std::vector<sim::ProbeRecord> records = console.received();
  EXPECT_GE(records[1].at, before);
  EXPECT_LE(records[1].at, records[2].at);
  EXPECT_EQ(records[2].socket, third);
  EXPECT_EQ(records[2].bytes.size(), 100u);
  // 100 bytes are not a probe, so the record keeps the raw bytes and has no decoded message.
  EXPECT_FALSE(records[2].message);
  EXPECT_FALSE(records[1].answered);
}

}  // namespace
