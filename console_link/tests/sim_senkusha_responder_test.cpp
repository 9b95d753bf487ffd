// The console simulator's network-probe role against a hand-made client: a plain UDP socket that
// runs the Takion handshake, sends the probe's messages and pings and reads the answers byte by
// byte from the packet layouts.
#include "testing/console_sim/senkusha_responder.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/socket_address.h"
#include "testing/test_support/veth_network.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace takion = sim::takion;
namespace stream = sim::stream;

// Serves both as the client's tag and as its first TSN: the INIT body carries it in both places
// and nextTsn_ starts from it.
constexpr uint32_t kClientTag = 0x11223344;
// Goes into the header of what the client sends after the INIT; the INIT itself carries 0 there.
constexpr uint32_t kConsoleTag = 0x1c2d3e4f;  // TakionConsole's default

// The probe's messages as the client sends them.
const Bytes kProtocolRequest = {0x08, 0x1f, 0xfa, 0x01, 0x02, 0x08, 0x09};
// In protobuf wire form, 0x08 0x00 is field 1 with value 0, and 0x12 0x08 opens field 2 with the 8
// bytes that follow.
const Bytes kBig = {0x08, 0x00, 0x12, 0x08, 0x08, 0x09, 0x12, 0x00, 0x1a, 0x00, 0x22, 0x00};

// Sets the type together with the payload and returns only the encoded message; sendMessage wraps
// it in a DATA chunk.
Bytes senkusha(const stream::SenkushaPayload& payload) {
  stream::StreamMessage message;
  message.type = stream::kSenkusha;
  message.senkusha = payload;
  return stream::encode(message);
}
// Command 0 switches echo; commands 1 and 4 below are the MTU request and the client MTU command.
// Each fills just its own optional part and leaves the others unset.
Bytes echo(bool enabled) { return senkusha({0, enabled, std::nullopt, std::nullopt}); }
// Asks the console for one datagram of `mtu` bytes, counted with the IP and UDP headers: 1454
// brings a UDP payload of 1426.
Bytes mtuRequest(uint32_t id, uint32_t mtu) {
  stream::SenkushaMtuCommand command;
  command.id = id;
  command.mtu = mtu;
  return senkusha({1, std::nullopt, command, std::nullopt});
}
// With `initial` set, the command opens the outbound test and the console replies with a command
// of its own; without it, the callers wait for no more than the DATA_ACK.
Bytes clientMtu(uint32_t id, uint32_t mtu, bool initial, uint32_t mtuIn) {
  return senkusha({4, std::nullopt, std::nullopt, stream::SenkushaClientMtuCommand{id, mtu, initial, mtuIn}});
}

// A probe ping: version-7 audio header (packet and frame index 0, unit index `unit`, 2048 units,
// codec 255), four zero bytes, the tag, then zeros or "CORVEL" repeated, `length` bytes in all.
Bytes ping(uint16_t unit, uint32_t tag, size_t length, bool corvel = false) {
  // Starting from zeros settles the packet index, the frame index and bytes 18 to 21. The length
  // must be at least 10, since the codec byte at 9 is written unconditionally.
  Bytes out(length, 0);
  out[0] = 3;
  // The unit index takes the top 11 bits and the total less one the next 11: unit 3 of 2048 gives
  // 0x00600000 | 0x001FFC00, that is 0x007FFC00.
  takion::writeBe32(out, 5, static_cast<uint32_t>(unit) << 21 | 2047u << 10);
  out[9] = 255;
  // The tag fills bytes 22 to 25, so a 25-byte ping has no room for it and goes out without one.
  if (length >= 26) takion::writeBe32(out, 22, tag);
  // With `corvel` false the loop ends at once and the fill stays zero.
  for (size_t i = 26; corvel && i < length; ++i) out[i] = static_cast<uint8_t>("CORVEL"[(i - 26) % 6]);
  return out;
}

// One AV packet as the client reads it at version 7.
struct Av {
  bool video;
  // unitsTotal holds the real count; the wire carries it less one, and parseAv adds the one back.
  uint16_t packetIndex, frameIndex, unitIndex, unitsTotal;
  uint8_t codec;
  size_t length;
  Bytes payload;
};
// The low four bits of the first byte tell video (2) from audio (3). The datagram must hold at
// least the header, 21 or 18 bytes, because the fields are read without a length check.
Av parseAv(const Bytes& d) {
  const bool video = (d[0] & 0x0f) == 2;
  const uint32_t word = takion::readBe32(d, 5);
  // An audio payload starts at byte 18, so a pong's payload begins with the four zero bytes that
  // stand before the tag.
  const size_t header = video ? 21 : 18;
  return Av{video,
            takion::readBe16(d, 1),
            takion::readBe16(d, 3),
            static_cast<uint16_t>(word >> 21),
            static_cast<uint16_t>(((word >> 10) & 0x7ff) + 1),
            d[9],
            d.size(),
            Bytes(d.begin() + static_cast<ptrdiff_t>(header), d.end())};
}

// The client's end: a UDP socket connected to the probe port, the handshake and DATA as a client
// sends them; what the console sends is sorted by kind as it is read.
class Client {
 public:
  Client(const std::string& address, bool dontFragment = false) {
    sockaddr_storage to{};
    socklen_t length = 0;
    EXPECT_TRUE(sim::parseNumericAddress(address, sim::kTakionProbePort, &to, &length));
    // An IPv4 socket; connecting it fixes the peer, so plain send and recv suffice and datagrams
    // from other addresses are not delivered.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // IP_PMTUDISC_DO sets don't-fragment, and the kernel then refuses a datagram above the link's
    // MTU with EMSGSIZE; IP_PMTUDISC_DONT lets it fragment instead.
    const int value = dontFragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof value);
    EXPECT_EQ(connect(fd_, reinterpret_cast<const sockaddr*>(&to), length), 0);
  }
  ~Client() { close(fd_); }

  // 0 or the errno of the send.
  int send(const Bytes& bytes) {
    // The qualified name is needed because this method hides the socket function of the same name.
    return ::send(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) ? 0 : errno;
  }

  // Runs INIT, INIT_ACK, COOKIE and COOKIE_ACK. It reads with receive() directly, so datagrams it
  // passes over are dropped rather than kept for the later readers.
  void handshake() {
    // The console's thread may still be starting on a loaded machine: repeat the INIT a few times.
    std::optional<Bytes> initAck;
    for (int attempt = 0; attempt < 5 && !initAck; ++attempt) {
      send(takion::message(0, 0, takion::kInit, 0,
                           takion::initBody(kClientTag, 102400, 100, 100, kClientTag)));
      initAck = receive();
    }
    // The cookie runs from byte 33 to the end, so a 65-byte INIT_ACK gives 32 bytes. The length
    // check must come first, as the copy below relies on it; byte 13 is the chunk type.
    ASSERT_TRUE(initAck && initAck->size() == 65 && (*initAck)[13] == takion::kInitAck);
    takion::Cookie cookie;
    std::copy(initAck->begin() + 33, initAck->end(), cookie.begin());
    // Repeated INITs may still be answered; their INIT_ACKs are passed over. The COOKIE is repeated
    // too, so one the loaded machine delays past a wait is not the end of the test.
    std::optional<Bytes> cookieAck;
    for (int attempt = 0; attempt < 5 && !cookieAck; ++attempt) {
      send(takion::message(kConsoleTag, 0, takion::kCookie, 0, Bytes(cookie.begin(), cookie.end())));
      // Reads on past other datagrams until the COOKIE_ACK comes or a full wait passes with
      // nothing, and only then is the COOKIE sent again.
      while (auto got = receive()) {
        if (got->size() > 13 && (*got)[13] == takion::kCookieAck) {
          cookieAck = std::move(got);
          break;
        }
      }
    }
    ASSERT_TRUE(cookieAck.has_value());
  }

  // One whole protobuf message on a channel, at the next TSN or again at an earlier one (as a
  // client's send buffer resends it); returns its TSN.
  uint32_t sendMessage(uint16_t channel, const Bytes& payload, std::optional<uint32_t> again = std::nullopt) {
    // A resend uses the TSN given and leaves nextTsn_ alone, so the next new message still follows
    // the last new one.
    const uint32_t tsn = again ? *again : nextTsn_++;
    send(takion::message(kConsoleTag, 0, takion::kData, 1, takion::dataBody(tsn, channel, 0, payload)));
    return tsn;
  }

  // Whether a DATA_ACK naming the TSN arrives within wait (those naming others are passed over).
  // Each reader takes the next datagram of its kind; the others are kept for their readers.
  bool acknowledged(uint32_t tsn, std::chrono::milliseconds wait = 1s) {
    return next(
               [tsn](const Bytes& d) {
                 // A first byte of 0 marks a control datagram, the chunk type is at 13 and the TSN
                 // at 17. An acknowledgement of another TSN does not match and stays in kept_.
                 return d[0] == 0 && d[13] == takion::kDataAck && takion::readBe32(d, 17) == tsn;
               },
               wait)
        .has_value();
  }
  // The next console message, acknowledged as a client does.
  std::optional<stream::StreamMessage> message(std::chrono::milliseconds wait = 1s) {
    // DATA_ACKs met on the way are kept, so a test may read the console's answer first and ask
    // about the acknowledgement later.
    auto found = next([](const Bytes& d) { return d[0] == 0 && d[13] == takion::kData; }, wait);
    if (!found) return std::nullopt;
    const uint32_t tsn = takion::readBe32(*found, 17);
    send(takion::message(kConsoleTag, 0, takion::kDataAck, 0, takion::dataAckBody(tsn, 102400)));
    std::string why;
    // The message starts at byte 26, behind the packet header and the DATA chunk's own fields.
    auto decoded = stream::decode(std::span<const uint8_t>(*found).subspan(26), &why);
    EXPECT_TRUE(decoded) << why;
    return decoded;
  }
  // Matches whatever comes, including a datagram an earlier reader has set aside, so it proves
  // silence only on a client that has kept nothing.
  bool anything(std::chrono::milliseconds wait) {
    return next([](const Bytes&) { return true; }, wait).has_value();
  }
  std::optional<Av> av(std::chrono::milliseconds wait = 1s) {
    auto found = next([](const Bytes& d) { return (d[0] & 0x0f) == 2 || (d[0] & 0x0f) == 3; }, wait);
    if (!found) return std::nullopt;
    return parseAv(*found);
  }

  // Runs the exchange up to BANG.
  void connectAndBang() {
    // Each answer is read before the next request goes out, because message() takes the oldest
    // unread one: an unread protocol answer would be taken for the BANG.
    handshake();
    sendMessage(1, kProtocolRequest);
    auto ack = message();
    ASSERT_TRUE(ack && ack->type == stream::kTakionProtocolRequestAck);
    sendMessage(1, kBig);
    auto bang = message();
    ASSERT_TRUE(bang && bang->type == stream::kBang);
  }

 private:
  // Gives nothing on a timeout, a socket error or an empty datagram alike. The buffer is larger
  // than any UDP payload, so recv cannot cut a datagram short.
  std::optional<Bytes> receive(std::chrono::milliseconds wait = 1s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    Bytes buffer(65536);
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }
  template <typename Match>
  std::optional<Bytes> next(Match match, std::chrono::milliseconds wait) {
    // Datagrams set aside earlier are searched first, oldest first, so readers of different kinds
    // can run in any order without losing anything.
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (match(*it)) {
        Bytes found = std::move(*it);
        kept_.erase(it);
        return found;
      }
    }
    // The deadline is fixed before the loop, so datagrams of other kinds cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto got = receive(left);
      if (!got) return std::nullopt;
      if (got->empty()) continue;
      if (match(*got)) return got;
      // Appending keeps the order of arrival, on which the search above depends.
      kept_.push_back(std::move(*got));
    }
  }

  int fd_ = -1;
  uint32_t nextTsn_ = kClientTag;
  std::vector<Bytes> kept_;
};

class SenkushaResponderTest : public ::testing::Test {
 protected:
  // The tests hand these members to a responder that is a local variable, so it is destroyed
  // before the loop and the recorder it was given.
  sim::LoopbackAddress address_;
  sim::PollLoop loop_;
  sim::Recorder recorder_;
};

TEST_F(SenkushaResponderTest, AnswersAWholeProbeAsAConsoleDoes) {
  sim::SenkushaResponder probe(loop_, recorder_, address_.text());
  Client client(address_.text());
  client.handshake();

  EXPECT_TRUE(client.acknowledged(client.sendMessage(1, kProtocolRequest)));
  auto ack = client.message();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, stream::kTakionProtocolRequestAck);
  EXPECT_EQ(ack->payloadFields, std::vector<uint32_t>{stream::kFieldTakionProtocolRequestAck});

  client.sendMessage(1, kBig);
  auto bang = client.message();
  ASSERT_TRUE(bang);
  EXPECT_EQ(bang->type, stream::kBang);
  EXPECT_TRUE(bang->bang.has_value());

  // Round trip: echo on, pings answered by pongs of the same indices carrying the tag.
  EXPECT_TRUE(client.acknowledged(client.sendMessage(8, echo(true))));
  for (uint16_t unit = 0; unit < 3; ++unit) {
    // A 548-byte payload with 28 bytes of IP and UDP headers makes a 576-byte datagram. The unit
    // number is added to the tag, so each pong can be matched to its ping.
    ASSERT_EQ(client.send(ping(unit, 0xa0b0c000u + unit, 548)), 0);
    auto pong = client.av();
    ASSERT_TRUE(pong);
    EXPECT_FALSE(pong->video);
    EXPECT_EQ(pong->packetIndex, unit);
    EXPECT_EQ(pong->frameIndex, 0);
    EXPECT_EQ(pong->unitIndex, unit);
    EXPECT_EQ(pong->unitsTotal, 2048);
    EXPECT_EQ(pong->codec, 255);
    EXPECT_EQ(pong->payload, (Bytes{0, 0, 0, 0, 0xa0, 0xb0, 0xc0, static_cast<uint8_t>(unit)}));
  }
  EXPECT_TRUE(client.acknowledged(client.sendMessage(8, echo(false))));
  // Sent with echo off: the console still records it, as the fourth ping in phase Other, but gives
  // no pong.
  client.send(ping(3, 7, 548));
  EXPECT_FALSE(client.av(100ms)) << "no pong once echo is off";

  // Inbound: the answer's IP datagram is the requested size, frame index the request id.
  client.sendMessage(8, mtuRequest(1, 1454));
  client.sendMessage(8, mtuRequest(2, 576));
  // The lengths are the requested sizes less 20 bytes of IP and 8 of UDP header: 1454 gives 1426
  // and 576 gives 548.
  for (const auto& [id, length] : {std::pair{1, 1426u}, std::pair{2, 548u}}) {
    auto answer = client.av();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->video);
    EXPECT_EQ(answer->frameIndex, id);
    // The answers count from 0 although three pongs went out before them, so the video packets are
    // numbered apart from the audio ones.
    EXPECT_EQ(answer->packetIndex, id - 1);
    EXPECT_EQ(answer->length, length);
  }

  // Outbound: the console's own client MTU command, then pongs for the MTU pings.
  client.sendMessage(8, clientMtu(1, 1454, true, 1454));
  auto own = client.message();
  // The payload and its command are optionals, tested in turn before the lines below dereference
  // them.
  ASSERT_TRUE(own && own->senkusha && own->senkusha->clientMtuCommand);
  EXPECT_EQ(own->type, stream::kSenkusha);
  EXPECT_EQ(own->senkusha->command, 4u);
  EXPECT_EQ(own->senkusha->clientMtuCommand->id, 1u);
  client.send(ping(0, 0x55, 1426, true));
  auto pong = client.av();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, (Bytes{0, 0, 0, 0, 0, 0, 0, 0x55}));
  EXPECT_TRUE(client.acknowledged(client.sendMessage(8, clientMtu(2, 1454, false, 1454))));
  stream::StreamMessage disconnect;
  disconnect.type = stream::kDisconnect;
  disconnect.disconnect = stream::DisconnectPayload{"Client Disconnecting", std::nullopt};
  client.sendMessage(1, stream::encode(disconnect));

  // Nine messages: protocol request, BIG, echo on and off, two MTU requests, two client MTU
  // commands and the disconnect. The client awaits no answer to the last, so the test must wait
  // for the console to record it.
  ASSERT_TRUE(probe.waitFor([&] { return probe.messages().size() == 9; }, 2s));
  EXPECT_EQ(probe.messages().at(8).decoded->disconnect->reason, "Client Disconnecting");
  EXPECT_EQ(probe.echoCommands(), (std::vector<bool>{true, false}));
  const auto requests = probe.mtuRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].id, 1u);
  EXPECT_EQ(requests[0].mtu, 1454u);
  EXPECT_EQ(requests[1].answerLength, 548u);
  const auto commands = probe.clientMtuCommands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_TRUE(commands[0].initial);
  EXPECT_EQ(commands[1].id, 2u);
  EXPECT_EQ(commands[1].mtuIn, 1454u);
  const auto pings = probe.pings();
  ASSERT_EQ(pings.size(), 5u);
  const sim::SenkushaPhase phases[] = {sim::SenkushaPhase::Echo, sim::SenkushaPhase::Echo,
                                       sim::SenkushaPhase::Echo, sim::SenkushaPhase::Other,
                                       sim::SenkushaPhase::MtuOut};
  for (size_t i = 0; i < pings.size(); ++i) {
    EXPECT_EQ(pings[i].phase, phases[i]) << i;
    EXPECT_EQ(pings[i].problem, "") << i;
    // Ping 3 came after echo went off: it is well formed, hence no problem, and still unanswered.
    EXPECT_EQ(pings[i].ponged, i != 3) << i;
  }
  EXPECT_EQ(pings[4].length, 1426u);
  EXPECT_EQ(pings[4].tag, 0x55u);
}

TEST_F(SenkushaResponderTest, RecordsWhatIsWrongWithAPing) {
  sim::SenkushaResponder probe(loop_, recorder_, address_.text());
  Client client(address_.text());
  client.connectAndBang();
  ASSERT_TRUE(client.acknowledged(client.sendMessage(8, echo(true))));
  struct Case {
    Bytes ping;
    const char* problem;
  };
  // Each altered ping breaks one rule of a sound 548-byte ping: byte 9 is the codec, byte 4 the
  // low half of the frame index, byte 19 lies in the zero gap and byte 547 is the last of the
  // fill.
  Bytes codec = ping(0, 1, 548);
  codec[9] = 5;
  Bytes frame = ping(0, 1, 548);
  frame[4] = 1;
  Bytes middle = ping(0, 1, 548);
  middle[19] = 1;
  Bytes fill = ping(0, 1, 548);
  fill[547] = 1;
  const Case cases[] = {
      {codec, "codec 5"},
      {frame, "frame index 1"},
      {middle, "nonzero bytes 18-21"},
      {ping(0, 1, 549), "round-trip ping of 549 bytes"},
      {fill, "nonzero fill in a round-trip ping"},
      {ping(0, 1, 25), "ping of 25 bytes has no tag"},
  };
  for (const Case& c : cases) client.send(c.ping);
  // The pongs are left unread, so the console's own record is the only sign that all six pings
  // have been handled.
  ASSERT_TRUE(probe.waitFor([&] { return probe.pings().size() == std::size(cases); }, 2s));
  const auto pings = probe.pings();
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(pings[i].problem, cases[i].problem) << i;
  EXPECT_FALSE(pings.back().ponged) << "a ping without a tag has nothing to answer";
}

TEST_F(SenkushaResponderTest, PathMtusLoseLargerDatagramsButTheirPacketIndicesAreUsed) {
  sim::SenkushaConsole console;
  // Both limits count the whole IP datagram, headers included, and each direction has its own:
  // 1200 lets 1172 payload bytes through to the client, 1000 lets 972 through from it.
  console.takion.pathMtuToClient = 1200;
  console.takion.pathMtuFromClient = 1000;
  sim::SenkushaResponder probe(loop_, recorder_, address_.text(), console);
  Client client(address_.text());
  client.connectAndBang();

  // Of these three only the last fits the path: 1454 and 1201 are above 1200, and 1200 is exactly
  // at the limit.
  client.sendMessage(8, mtuRequest(1, 1454));
  client.sendMessage(8, mtuRequest(2, 1201));
  client.sendMessage(8, mtuRequest(3, 1200));
  auto answer = client.av();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->frameIndex, 3);
  EXPECT_EQ(answer->packetIndex, 2) << "the two lost answers used indices 0 and 1";
  EXPECT_EQ(answer->length, 1172u);
  EXPECT_FALSE(client.av(100ms));

  client.sendMessage(8, clientMtu(1, 1200, true, 1200));
  // The console's command must arrive before the pings go out, since without it the outbound test
  // is not open and they get no pong.
  ASSERT_TRUE(client.message());
  client.send(ping(0, 9, 973, true));  // 1001 bytes on the path
  // 972 bytes and 28 of headers are exactly 1000, the largest size that passes.
  client.send(ping(1, 10, 972, true));
  auto pong = client.av();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->unitIndex, 1);
  EXPECT_FALSE(client.av(100ms));

  const auto pings = probe.pings();
  ASSERT_EQ(pings.size(), 1u) << "the console never sees what the path lost";
  EXPECT_EQ(pings[0].length, 972u);
  const auto losses = probe.peer().pathLosses();
  // Losses of both directions share one list in order of occurrence: payloads of 1426 and 1173
  // bytes towards the client, then the 973-byte ping from it.
  ASSERT_EQ(losses.size(), 3u);
  EXPECT_TRUE(losses[0].toClient);
  EXPECT_EQ(losses[0].length, 1426u);
  EXPECT_EQ(losses[1].length, 1173u);
  EXPECT_FALSE(losses[2].toClient);
  EXPECT_EQ(losses[2].length, 973u);
  // The requests whose answers were lost are recorded too: the loss befell the answer, not the
  // request.
  EXPECT_EQ(probe.mtuRequests().size(), 3u);
}

TEST_F(SenkushaResponderTest, ShapesPongsAsTold) {
  struct Case {
    const char* name;
    std::function<void(sim::SenkushaConsole&)> set;
    std::vector<uint16_t> ponged;  // units of the five pings answered
    Bytes payload;                 // of each pong, for tag 0x01020304
    std::chrono::milliseconds atLeast;
  };
  const Bytes sound = {0, 0, 0, 0, 1, 2, 3, 4};
  // Ping numbers start at 0, so number 4 is the fifth ping, which carries unit 4. The wrong tag is
  // the sent one plus one, 0x01020305, and seven bytes cut off the tag's last.
  const Case cases[] = {
      {"only the fifth",
       [](auto& c) { c.pongFor = [](const sim::SenkushaPing& p) { return p.number == 4; }; },
       {4},
       sound,
       0ms},
      {"delayed", [](auto& c) { c.pongDelay = 150ms; }, {0, 1, 2, 3, 4}, sound, 150ms},
      {"wrong tag", [](auto& c) { c.wrongPongTag = true; }, {0, 1, 2, 3, 4}, {0, 0, 0, 0, 1, 2, 3, 5}, 0ms},
      {"seven bytes", [](auto& c) { c.pongPayloadSize = 7; }, {0, 1, 2, 3, 4}, {0, 0, 0, 0, 1, 2, 3}, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SenkushaConsole console;
    c.set(console);
    // Both ends live for one case only, so the next case starts with a new console on the same
    // address and a new handshake.
    sim::SenkushaResponder probe(loop_, recorder_, address_.text(), console);
    Client client(address_.text());
    client.connectAndBang();
    ASSERT_TRUE(client.acknowledged(client.sendMessage(8, echo(true))));
    const auto sent = std::chrono::steady_clock::now();
    for (uint16_t unit = 0; unit < 5; ++unit) client.send(ping(unit, 0x01020304, 548));
    std::vector<uint16_t> units;
    // Each wait exceeds the case's delay by 200 ms, 350 ms for the delayed pongs, so a late pong
    // is not taken for a missing one; the first wait without a pong ends the loop.
    while (auto pong = client.av(c.atLeast + 200ms)) {
      units.push_back(pong->unitIndex);
      EXPECT_EQ(pong->payload, c.payload);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - sent, c.atLeast);
    EXPECT_EQ(units, c.ponged);
  }
}

TEST_F(SenkushaResponderTest, StaysSilentAtTheStepItIsToldTo) {
  struct Case {
    const char* name;
    std::function<void(sim::SenkushaConsole&)> set;
    // Runs the step after the BANG (nothing for the steps before it) and says whether the
    // console answered it.
    bool afterBang;
    std::function<bool(Client&)> answered;
  };
  // Each row pairs the switch that silences one step with a function that takes the client to that
  // step and reports whether an answer came.
  const Case cases[] = {
      {"connect", [](auto& c) { c.takion.answerInit = false; }, false,
       [](Client& client) {
         // The INIT is sent by hand because handshake() fails the test when no INIT_ACK comes, and
         // here silence is the expected result.
         client.send(takion::message(0, 0, takion::kInit, 0,
                                     takion::initBody(kClientTag, 102400, 100, 100, kClientTag)));
         return client.anything(200ms);
       }},
      {"protocol ack", [](auto& c) { c.answerProtocolRequest = false; }, false,
       [](Client& client) {
         client.handshake();
         // The chunk is acknowledged even when the protocol answer is withheld, so the silence
         // concerns the message alone.
         EXPECT_TRUE(client.acknowledged(client.sendMessage(1, kProtocolRequest)));
         return client.message(200ms).has_value();
       }},
      {"bang", [](auto& c) { c.answerBig = false; }, false,
       [](Client& client) {
         client.handshake();
         client.sendMessage(1, kProtocolRequest);
         // Takes the protocol answer out of the way; left unread, it would count as the answer to
         // the BIG below.
         EXPECT_TRUE(client.message());
         client.sendMessage(1, kBig);
         return client.message(200ms).has_value();
       }},
      {"echo on", [](auto& c) { c.acknowledgeEchoOn = false; }, true,
       [](Client& client) {
         const bool acked = client.acknowledged(client.sendMessage(8, echo(true)), 200ms);
         // The switch withholds only the DATA_ACK, so the command still takes effect and this ping
         // gets its pong.
         client.send(ping(0, 1, 548));
         EXPECT_TRUE(client.av()) << "echo is on all the same";
         return acked;
       }},
      {"echo off", [](auto& c) { c.acknowledgeEchoOff = false; }, true,
       [](Client& client) {
         EXPECT_TRUE(client.acknowledged(client.sendMessage(8, echo(true))));
         return client.acknowledged(client.sendMessage(8, echo(false)), 200ms);
       }},
      {"MTU answer", [](auto& c) { c.answerMtuRequests = false; }, true,
       [](Client& client) {
         client.sendMessage(8, mtuRequest(1, 1454));
         return client.av(200ms).has_value();
       }},
      {"opening client MTU", [](auto& c) { c.answerOpeningClientMtu = false; }, true,
       [](Client& client) {
         client.sendMessage(8, clientMtu(1, 1454, true, 1454));
         const bool answered = client.message(200ms).has_value();
         client.send(ping(0, 1, 1426, true));
         // The pong must follow the console's command in both runs: present when the command came,
         // absent when it was withheld.
         EXPECT_EQ(client.av(100ms).has_value(), answered)
             << "no outbound test without the console's command";
         return answered;
       }},
      {"final DATA_ACK", [](auto& c) { c.acknowledgeFinalClientMtu = false; }, true,
       [](Client& client) {
         EXPECT_TRUE(client.acknowledged(client.sendMessage(8, clientMtu(1, 1454, true, 1454))));
         // Waits for the console's own command, so the final one goes out only once the outbound
         // test is open.
         EXPECT_TRUE(client.message());
         const uint32_t tsn = client.sendMessage(8, clientMtu(2, 1454, false, 1454));
         bool acked = client.acknowledged(tsn, 200ms);
         // Not even when the chunk comes again, as the client's send buffer resends it.
         client.sendMessage(8, clientMtu(2, 1454, false, 1454), tsn);
         // The call stands on the left of || so that it runs even when the first acknowledgement
         // came; the other way round it would be skipped.
         acked = client.acknowledged(tsn, 200ms) || acked;
         return acked;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first run, on a default console, shows that the step is answered as usual; without it, a
    // check that could never see an answer would pass as silence.
    for (const bool silent : {false, true}) {
      sim::SenkushaConsole console;
      if (silent) c.set(console);
      sim::SenkushaResponder probe(loop_, recorder_, address_.text(), console);
      Client client(address_.text());
      // The rows for earlier steps start from a bare socket and do their own handshake.
      if (c.afterBang) client.connectAndBang();
      EXPECT_EQ(c.answered(client), !silent) << (silent ? "silenced" : "as usual");
    }
  }
}

TEST_F(SenkushaResponderTest, TheOpeningCommandCarriesTheIdItIsGiven) {
  sim::SenkushaConsole console;
  console.openingClientMtuId = 7;
  sim::SenkushaResponder probe(loop_, recorder_, address_.text(), console);
  Client client(address_.text());
  client.connectAndBang();
  client.sendMessage(8, clientMtu(1, 1300, true, 1300));
  auto own = client.message();
  ASSERT_TRUE(own && own->senkusha && own->senkusha->clientMtuCommand);
  // The id comes from the console's setting and not from the client's command, which carried 1,
  // while the MTU repeats the client's 1300.
  EXPECT_EQ(own->senkusha->clientMtuCommand->id, 7u);
  EXPECT_EQ(own->senkusha->clientMtuCommand->mtu, 1300u);
}

// Both ends with don't-fragment across a veth link of MTU 1280: the kernel refuses what is larger.
TEST(SenkushaResponderNamespaceTest, TheKernelRefusesDatagramsAboveTheLinkMtu) {
  std::string why;
  auto network = test_support::VethNetwork::create(1280, &why);
  // Where namespaces cannot be created the test is skipped rather than failed, with the reason
  // given.
  if (!network) GTEST_SKIP() << "no network namespaces here: " << why;
  sim::PollLoop loop;
  sim::Recorder recorder;
  std::unique_ptr<sim::SenkushaResponder> probe;
  // A socket stays in the network namespace it was created in, so only construction has to run
  // inside; the calls further down work from the test's own namespace.
  network->inFar(
      [&] { probe = std::make_unique<sim::SenkushaResponder>(loop, recorder, network->farAddress()); });
  std::unique_ptr<Client> client;
  network->inNear([&] { client = std::make_unique<Client>(network->farAddress(), true); });
  client->connectAndBang();

  // 1454 is above the link's 1280, so the console's send is refused, yet the answer uses up packet
  // index 0; the second fits with 1252 payload bytes.
  client->sendMessage(8, mtuRequest(1, 1454));
  client->sendMessage(8, mtuRequest(2, 1280));
  auto answer = client->av();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->frameIndex, 2);
  EXPECT_EQ(answer->packetIndex, 1);
  EXPECT_EQ(answer->length, 1252u);
  // These are refusals by the real kernel, listed apart from the losses that the simulated path
  // limits produce.
  const auto failures = probe->peer().sendFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].length, 1426u);
  EXPECT_EQ(failures[0].error, EMSGSIZE);

  client->sendMessage(8, clientMtu(1, 1280, true, 1280));
  ASSERT_TRUE(client->message());
  // 1253 bytes and 28 of headers are 1281, one above the link's MTU, so the client's own kernel
  // refuses the ping and the console never records it.
  EXPECT_EQ(client->send(ping(0, 1, 1253, true)), EMSGSIZE);
  EXPECT_EQ(client->send(ping(1, 2, 1252, true)), 0);
  auto pong = client->av();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->unitIndex, 1);
  EXPECT_EQ(probe->pings().size(), 1u);
  // Ends the responder while the client's socket and the network still exist; by order of
  // declaration alone, the client would go first.
  probe.reset();
}

}  // namespace
