// The console simulator's Takion peer against hand-built datagrams: a plain socket plays the
// client and the expected bytes are written out from the packet layouts.
#include "testing/console_sim/takion_peer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "console_link/tests/takion_client_socket.h"
#include "testing/console_sim/feedback_packets.h"
#include "testing/console_sim/loopback_address.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

using Client = test_support::TakionClientSocket;

// Has to equal the default cookie of sim::TakionConsole, because kInitAck is compared with what a
// peer built without a console argument answers.
const Bytes kCookie = {0xc0, 0x0c, 0x1e, 0x5a, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                       13,   14,   15,   16,   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};

// Client tag 0x11223344, the console's default tag 0x1c2d3e4f.
const Bytes kInit = {0x00, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                     0,    0,    0x01, 0x00, 0x00, 0x14, 0x11, 0x22, 0x33, 0x44, 0x00,
                     0x01, 0x90, 0x00, 0x00, 0x64, 0x00, 0x64, 0x11, 0x22, 0x33, 0x44};
// The answer is addressed to the client's tag, while the body carries the console's own tag,
// window 0x20000, 100/100 streams and an initial TSN equal to that tag. Chunk length 0x34 is 4 +
// 16 + 32, the last being the cookie.
const Bytes kInitAck = join(
    {{0x00, 0x11, 0x22, 0x33, 0x44, 0,    0,    0,    0,    0,    0,    0,    0,    0x02, 0x00, 0x00, 0x34,
      0x1c, 0x2d, 0x3e, 0x4f, 0x00, 0x02, 0x00, 0x00, 0x00, 0x64, 0x00, 0x64, 0x1c, 0x2d, 0x3e, 0x4f},
     kCookie});
// From here on the client addresses the console by the tag it learned from the INIT_ACK and
// returns the cookie unchanged.
const Bytes kCookieChunk =
    join({{0x00, 0x1c, 0x2d, 0x3e, 0x4f, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0x00, 0x00, 0x24}, kCookie});
const Bytes kCookieAck = {0x00, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0x0b, 0x00, 0x00, 0x04};

// Tests build their peer and client as locals, which are destroyed before these members, so the
// loop and the recorder outlive the peer. gtest makes a new fixture for each test, so recorded
// counts start again from zero.
class TakionPeerTest : public ::testing::Test {
 protected:
  // Runs INIT and COOKIE as a client does.
  void handshake(Client& client) {
    // A failed ASSERT in here returns from this helper alone, and the calling test runs on. The
    // handshake uses up no TSN, so the first DATA chunk of a test carries kClientTsn itself.
    client.send(kInit);
    ASSERT_EQ(client.receive(), kInitAck);
    client.send(kCookieChunk);
    ASSERT_EQ(client.receive(), kCookieAck);
  }

  sim::LoopbackAddress address_;
  sim::PollLoop loop_;
  sim::Recorder recorder_;
};

TEST_F(TakionPeerTest, AnswersTheHandshakeWithTheLayoutsBytes) {
  sim::TakionPeer peer(loop_, recorder_, address_.text());
  Client client(address_, sim::kTakionStreamPort);
  client.send(kInit);
  EXPECT_EQ(client.receive(), kInitAck);
  client.send(kInit);  // a retried INIT gets the same answer
  EXPECT_EQ(client.receive(), kInitAck);
  // The INIT exchange alone does not establish the peer, however often it is repeated; the echoed
  // cookie does.
  EXPECT_FALSE(peer.established());
  client.send(kCookieChunk);
  EXPECT_EQ(client.receive(), kCookieAck);
  EXPECT_TRUE(peer.established());
  EXPECT_EQ(peer.clientTag(), 0x11223344u);
  ASSERT_EQ(peer.inits().size(), 2u);
  EXPECT_EQ(peer.inits()[0].problem, "");
  EXPECT_EQ(peer.inits()[0].initialTsn, 0x11223344u);
  ASSERT_EQ(peer.cookies().size(), 1u);
  EXPECT_EQ(peer.cookies()[0].problem, "");
  // Two INITs and a COOKIE came in and three answers went out, yet the recorder holds three
  // entries for the port, not six.
  EXPECT_EQ(recorder_.on(sim::Transport::Udp, sim::kTakionStreamPort).size(), 3u);
}

TEST_F(TakionPeerTest, StreamCountsCookieAndTagComeFromTheConsole) {
  sim::TakionConsole console;
  console.port = sim::kTakionProbePort;
  console.tag = 0xa0b0c0d0;
  // Outbound and inbound differ from each other and from the default 100, so swapped or hard-coded
  // fields would show in the bytes at 25 to 28.
  console.outboundStreams = 101;
  console.inboundStreams = 99;
  console.cookie.fill(0x77);
  sim::TakionPeer peer(loop_, recorder_, address_.text(), console);
  Client client(address_, sim::kTakionProbePort);
  client.send(kInit);
  const auto answer = client.receive();
  ASSERT_TRUE(answer.has_value());
  // 13 bytes of message header, 4 of chunk header, 16 of fixed fields and the 32-byte cookie.
  ASSERT_EQ(answer->size(), 65u);
  EXPECT_EQ(Bytes(answer->begin() + 17, answer->begin() + 21), (Bytes{0xa0, 0xb0, 0xc0, 0xd0}));
  // The initial TSN at 29 follows the configured tag, just as it does with the default one.
  EXPECT_EQ(Bytes(answer->begin() + 25, answer->begin() + 33),
            (Bytes{0, 101, 0, 99, 0xa0, 0xb0, 0xc0, 0xd0}));
  EXPECT_EQ(Bytes(answer->begin() + 33, answer->end()), Bytes(32, 0x77));
}

TEST_F(TakionPeerTest, ChecksTheInitAndAnswersOnlyASoundOne) {
  struct Case {
    size_t offset;  // byte changed, or the size cut to
    int value;      // -1: cut the datagram to `offset` bytes
    const char* problem;
  };
  // Each row spoils a single field of the sound kInit. For example, offset 23 is the third byte of
  // the window: 0x00019000 becomes 0x00019100, which is 102400 + 256 = 102656. Offset 1 is the
  // tag's highest byte, so 1 there reads as 0x1000000.
  const Case cases[] = {
      {32, -1, "32 bytes, expected 33"},
      {1, 0x01, "tag 0x1000000, expected 0"},
      {8, 0x01, "nonzero MAC"},
      {12, 0x01, "nonzero key position"},
      {14, 0x01, "chunk flags 0x1, expected 0"},
      {16, 0x15, "chunk length 21, expected 20"},
      {23, 0x91, "a_rwnd 102656, expected 102400"},
      {26, 0x65, "streams 101/100, expected 100/100"},
      {28, 0x63, "streams 100/99, expected 100/100"},
      {32, 0x45, "initial TSN 0x11223345 differs from the tag 0x11223344"},
  };
  sim::TakionPeer peer(loop_, recorder_, address_.text());
  Client client(address_, sim::kTakionStreamPort);
  for (const Case& c : cases) {
    // Starting from a new copy keeps the damage of one case out of the next.
    Bytes init = kInit;
    if (c.value < 0)
      init.resize(c.offset);
    else
      init[c.offset] = static_cast<uint8_t>(c.value);
    client.send(init);
    // The next line reads the record without waitFor, so these 100 ms are also the time the peer
    // has to record the INIT.
    EXPECT_FALSE(client.receive(100ms).has_value()) << c.problem;
    EXPECT_EQ(peer.inits().back().problem, c.problem);
  }
  // Ten refused INITs leave no client tag behind, although all of them were recorded.
  EXPECT_FALSE(peer.clientTag().has_value());
}

TEST_F(TakionPeerTest, RepeatsTheInitAckOrStaysSilentWhenTold) {
  sim::TakionConsole console;
  // Two extra INIT_ACKs on top of the normal answer. They are held until the COOKIE arrives and go
  // out ahead of the COOKIE_ACK, so a client meets stale INIT_ACKs while it waits for the next
  // step.
  console.initAckRepeats = 2;
  sim::TakionPeer peer(loop_, recorder_, address_.text(), console);
  Client client(address_, sim::kTakionStreamPort);
  client.send(kInit);
  EXPECT_EQ(client.receive(), kInitAck);
  client.send(kCookieChunk);
  EXPECT_EQ(client.receive(), kInitAck);
  EXPECT_EQ(client.receive(), kInitAck);
  EXPECT_EQ(client.receive(), kCookieAck);

  // A COOKIE with a changed cookie is recorded, not answered.
  Bytes wrong = kCookieChunk;
  // The last byte of the chunk is the last cookie byte; header and length stay valid, so the
  // cookie comparison is what refuses it.
  wrong.back() ^= 1;
  client.send(wrong);
  EXPECT_FALSE(client.receive(100ms).has_value());
  EXPECT_EQ(peer.cookies().back().problem, "cookie differs from the INIT_ACK's");

  console.answerInit = false;
  // The changed settings take effect on the running peer, which keeps its earlier records.
  peer.setConsole(console);
  client.send(kInit);
  EXPECT_FALSE(client.receive(100ms).has_value());
  // The unanswered INIT is still recorded, next to the one that opened the test.
  EXPECT_EQ(peer.inits().size(), 2u);
}

// ---- After the handshake ----

const sim::Block16 kHandshakeKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                    0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
// Both sides derive their key streams from this and kHandshakeKey. They differ in the index: 2
// signs and encrypts for the client, 3 for the console.
const std::array<uint8_t, 32> kSecret = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr uint32_t kClientTsn = 0x11223344;  // the client's tag and first TSN
// Also the TSN of the first DATA chunk the console sends, since its initial TSN equals its tag.
constexpr uint32_t kConsoleTag = 0x1c2d3e4f;

Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// A client DATA chunk, written out field by field: header, chunk header, TSN, channel, two zero
// bytes, the data type unless it is a continuation fragment, the payload.
Bytes clientData(uint32_t tsn, uint8_t flags, std::optional<uint8_t> dataType, const Bytes& payload,
                 uint32_t keyPos = 0) {
  // The length starts at the chunk header and leaves out the 13 bytes of message header. A
  // one-byte payload with a data type gives 4 + 8 + 1 + 1 = 14 in a datagram of 27 bytes.
  const size_t chunkLength = 4 + 8 + (dataType ? 1 : 0) + payload.size();
  // The MAC field stays zero, which is enough while the peer has no keys. Afterwards clientSign
  // has to fill it in. Flags 1 marks the last or sole piece of a message, 0 says that more pieces
  // follow.
  Bytes out = join({{0x00},
                    be32(kConsoleTag),
                    {0, 0, 0, 0},
                    be32(keyPos),
                    {0x00, flags, static_cast<uint8_t>(chunkLength >> 8), static_cast<uint8_t>(chunkLength)},
                    be32(tsn),
                    {0x00, 0x01, 0x00, 0x00}});
  if (dataType) out.push_back(*dataType);
  return join({out, payload});
}

// What the client's MAC over a datagram is: the tag of the index-2 key stream over the datagram
// with the MAC field, and for messages and congestion reports the key position field, zeroed.
void clientSign(Bytes& datagram, size_t macAt, size_t keyPosAt, bool zeroKeyPos, uint64_t keyPos) {
  const sim::KeyStream local(2, kHandshakeKey, kSecret);
  // The zeroing happens in a copy, so the datagram keeps its real key position field and gains
  // just the four MAC bytes. The callers' offsets for MAC and key position are 5 and 9 for
  // messages, 7 and 11 for congestion reports, 8 and 4 for feedback.
  Bytes copy = datagram;
  std::fill_n(copy.begin() + static_cast<ptrdiff_t>(macAt), 4, 0);
  if (zeroKeyPos) std::fill_n(copy.begin() + static_cast<ptrdiff_t>(keyPosAt), 4, 0);
  const sim::Tag4 tag = local.tag(keyPos, copy);
  // Any later change to the datagram invalidates this tag, so encryption has to come before
  // signing.
  std::copy(tag.begin(), tag.end(), datagram.begin() + static_cast<ptrdiff_t>(macAt));
}

// True when a datagram of the console carries the index-3 MAC of its key position (the 32 bits in
// the datagram unless the whole position is given).
bool consoleSigned(const Bytes& datagram, size_t macAt, size_t keyPosAt, bool zeroKeyPos,
                   std::optional<uint64_t> wholeKeyPos = std::nullopt) {
  const sim::KeyStream remote(3, kHandshakeKey, kSecret);
  Bytes copy = datagram;
  std::fill_n(copy.begin() + static_cast<ptrdiff_t>(macAt), 4, 0);
  // The field holds 32 bits, so a position such as 0x123456789 reads back as 0x23456789 and would
  // give another tag. Callers past that limit pass the whole value.
  const uint64_t keyPos = wholeKeyPos.value_or(sim::takion::readBe32(datagram, keyPosAt));
  if (zeroKeyPos) std::fill_n(copy.begin() + static_cast<ptrdiff_t>(keyPosAt), 4, 0);
  const sim::Tag4 tag = remote.tag(keyPos, copy);
  // Compares with the untouched datagram, because the copy has its MAC field zeroed.
  return std::equal(tag.begin(), tag.end(), datagram.begin() + static_cast<ptrdiff_t>(macAt));
}

// The DATA_ACK expected from the console, with a zero MAC. Without keys the peer's
// acknowledgements match it directly, key position 0 included; with keys, strip the MAC with
// withoutMac first and give the position.
Bytes dataAck(uint32_t tsn, uint32_t keyPos = 0) {
  return join({{0x00, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0},
               be32(keyPos),
               {0x03, 0x00, 0x00, 0x10},
               be32(tsn),
               {0x00, 0x01, 0x90, 0x00, 0, 0, 0, 0}});
}

// Takes the datagram by value, so the caller's copy keeps its MAC for consoleSigned. The default
// offset suits message packets.
Bytes withoutMac(Bytes datagram, size_t macAt = 5) {
  std::fill_n(datagram.begin() + static_cast<ptrdiff_t>(macAt), 4, 0);
  return datagram;
}

TEST_F(TakionPeerTest, DeliversDataInTsnOrderAndAcknowledgesTheLastDelivered) {
  sim::TakionPeer peer(loop_, recorder_, address_.text());
  Client client(address_, sim::kTakionStreamPort);
  handshake(client);

  client.send(clientData(kClientTsn + 1, 1, 0, {'b'}));
  EXPECT_FALSE(client.receive(100ms).has_value());  // a gap before it: nothing to acknowledge
  EXPECT_TRUE(peer.messages().empty());
  client.send(clientData(kClientTsn, 1, 0, {'a'}));
  // One acknowledgement covers both chunks, because filling the gap delivers TSN + 0 and the
  // waiting TSN + 1 together.
  EXPECT_EQ(client.receive(), dataAck(kClientTsn + 1));
  ASSERT_EQ(peer.messages().size(), 2u);
  EXPECT_EQ(peer.messages()[0].payload, Bytes{'a'});
  EXPECT_EQ(peer.messages()[1].payload, Bytes{'b'});
  EXPECT_EQ(peer.messages()[1].channel, 1);

  // Delivered before: answered with the current cumulative TSN, not delivered again.
  client.send(clientData(kClientTsn, 1, 0, {'a'}));
  EXPECT_EQ(client.receive(), dataAck(kClientTsn + 1));
  EXPECT_EQ(peer.messages().size(), 2u);
  // TSN + 1 arrived first, yet index 0 is TSN + 0: chunks() goes by TSN and not by arrival. The
  // repeat raises the arrival count without adding a chunk.
  EXPECT_EQ(peer.chunks()[0].arrivals, 2u);
  EXPECT_EQ(peer.cumulativeTsn(), kClientTsn + 1);
}

TEST_F(TakionPeerTest, JoinsFragmentsWhoseContinuationsHaveNoDataType) {
  sim::TakionPeer peer(loop_, recorder_, address_.text());
  Client client(address_, sim::kTakionStreamPort);
  handshake(client);
  // Arriving last-first; decoded in TSN order, where the first piece says more follow.
  client.send(clientData(kClientTsn + 2, 1, std::nullopt, {5, 6}));
  // The flags 0 here and on the first piece join them to what follows. Without them the peer would
  // end the message early.
  client.send(clientData(kClientTsn + 1, 0, std::nullopt, {3, 4}));
  client.send(clientData(kClientTsn, 0, 9, {1, 2}));
  // The two later pieces drew no answer while the first was missing, so the first datagram to come
  // back already acknowledges all three.
  EXPECT_EQ(client.receive(), dataAck(kClientTsn + 2));
  ASSERT_EQ(peer.messages().size(), 1u);
  EXPECT_EQ(peer.messages()[0].dataType, 9);
  EXPECT_EQ(peer.messages()[0].payload, (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(peer.messages()[0].firstTsn, kClientTsn);
  EXPECT_EQ(peer.messages()[0].lastTsn, kClientTsn + 2);
  // The pieces remain available one by one in TSN order, apart from the joined message. Just the
  // first of them has a data type.
  const auto chunks = peer.chunks();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].dataType, 9);
  EXPECT_FALSE(chunks[1].dataType.has_value());
  EXPECT_EQ(chunks[2].payload, (Bytes{5, 6}));
}

TEST_F(TakionPeerTest, WithKeysChecksMacsAndSignsItsAcknowledgements) {
  sim::TakionPeer peer(loop_, recorder_, address_.text());
  Client client(address_, sim::kTakionStreamPort);
  handshake(client);
  // Keys come after the handshake, whose packets carry zero MACs. From this call on the peer
  // checks what it receives and signs what it sends.
  peer.setKeys(kHandshakeKey, kSecret);

  // 15 payload bytes at key position 0 use 30 positions; the next chunk is at 30.
  Bytes first = clientData(kClientTsn, 1, 0, Bytes(15, 0xaa), 0);
  clientSign(first, 5, 9, true, 0);
  Bytes second = clientData(kClientTsn + 1, 1, 0, Bytes(3, 0xbb), 30);
  clientSign(second, 5, 9, true, 30);
  Bytes spoiled = second;
  // Offset 6 lies inside the MAC at 5 to 8, so the contents are intact and just the tag is wrong.
  spoiled[6] ^= 0x01;

  // Sent ahead of the good chunks, to show that a refused datagram leaves the state alone: its TSN
  // and key position 30 are accepted later from the sound copy.
  client.send(spoiled);
  EXPECT_FALSE(client.receive(100ms).has_value());
  EXPECT_EQ(peer.badMacs(), 1u);
  EXPECT_EQ(peer.rejected().back().reason, "MAC mismatch for packet type 0 at key position 0x1e");
  client.send(first);
  const auto ack0 = client.receive();
  ASSERT_TRUE(ack0.has_value());
  client.send(second);
  const auto ack1 = client.receive();
  ASSERT_TRUE(ack1.has_value());

  // The console's DATA_ACKs: its own positions 0 and 42, MAC'd by index 3 with the key position
  // zeroed.
  EXPECT_EQ(withoutMac(*ack0), dataAck(kClientTsn, 0));
  // An acknowledgement is 29 bytes and uses 29 + 29 % 16 = 42 positions, so the second starts at
  // 42.
  EXPECT_EQ(withoutMac(*ack1), dataAck(kClientTsn + 1, 42));
  EXPECT_TRUE(consoleSigned(*ack0, 5, 9, true));
  EXPECT_TRUE(consoleSigned(*ack1, 5, 9, true));
  const auto chunks = peer.chunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].keyPos, 30u);
  // Two acknowledgements of 42 positions. The refused chunk was not answered and used none.
  EXPECT_EQ(peer.keyPos(), 84u);
}

TEST_F(TakionPeerTest, DecodesCongestionReportsAndDecryptsFeedback) {
  sim::TakionConsole console;
  // The version fixes the length of a feedback state: 25 payload bytes at 9, against 28 at 12.
  console.version = 9;
  sim::TakionPeer peer(loop_, recorder_, address_.text(), console);
  Client client(address_, sim::kTakionStreamPort);
  handshake(client);
  peer.setKeys(kHandshakeKey, kSecret);

  // Congestion: type 5, a zero word, received 0x0102, lost 3, MAC at 7, key position at 11.
  Bytes congestion = {0x05, 0, 0, 0x01, 0x02, 0x00, 0x03, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x00};
  clientSign(congestion, 7, 11, true, 0x100);
  client.send(congestion);

  // Feedback state at version 9: 25 payload bytes encrypted at key position + 16; MAC at 8 over
  // the encrypted datagram with the key position at 4 included.
  const Bytes plain = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                       14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
  // Type 6, sequence 7 at offset 1, key position 0x200 at 4, MAC at 8, payload from 12.
  Bytes state = join({{0x06, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x00, 0, 0, 0, 0}, plain});
  // Copied before the payload is encrypted and given a position and a valid MAC of its own, so its
  // 26th byte is the reason for the refusal and not a bad tag.
  Bytes tooLong = state;
  tooLong[6] = 0x03;  // at 0x300
  tooLong.push_back(0);
  const sim::KeyStream local(2, kHandshakeKey, kSecret);
  // The payload has to be encrypted before clientSign, since the MAC covers the encrypted bytes.
  local.applyXor(0x200 + 16, std::span<uint8_t>(state).subspan(12));
  clientSign(state, 8, 4, false, 0x200);
  client.send(state);
  clientSign(tooLong, 8, 4, false, 0x300);
  client.send(tooLong);

  // The refused datagram is sent last, so once it is recorded the two before it have been handled
  // and can be read without another wait.
  ASSERT_TRUE(peer.waitFor([&] { return peer.rejected().size() == 1; }, 2s));
  const auto reports = peer.congestion();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].received, 0x0102);
  EXPECT_EQ(reports[0].lost, 3);
  EXPECT_EQ(reports[0].keyPos, 0x100u);
  const auto feedback = peer.feedback();
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_EQ(feedback[0].type, 6);
  EXPECT_EQ(feedback[0].sequence, 7);
  EXPECT_EQ(feedback[0].keyPos, 0x200u);
  EXPECT_EQ(feedback[0].payload, plain);
  EXPECT_EQ(peer.rejected()[0].reason, "feedback state payload of 26 bytes, expected 25");
}

TEST_F(TakionPeerTest, RecordsFeedbackWithItsArrivalTimeForTheDecoder) {
  sim::TakionPeer peer(loop_, recorder_, address_.text());  // version 12, no keys
  Client client(address_, sim::kTakionStreamPort);
  handshake(client);

  // History 0 with one event, then a 28-byte state, then history 1 with two events.
  const Bytes state = {0xA0, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0xFE,
                       0xF7, 0xEF, 0x1F, 0x01, 0x02, 0,    0,    0,    0,    0,    0,    0x00, 0x00, 0x01};
  const auto start = std::chrono::steady_clock::now();
  client.send({0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x88, 0xFF});
  // Waiting here pins the first arrival between start and between; sending all three at once would
  // leave nothing to separate their times.
  ASSERT_TRUE(peer.waitFor([&] { return peer.feedback().size() == 1; }, 2s));
  const auto between = std::chrono::steady_clock::now();
  client.send(join({{0x06, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, state}));
  // Sequence 1 with two three-byte events: the new one, 0x80 0x8B 0x00, stands in front of a
  // repeat of the event from history 0. That is why at(0) below is the released button.
  client.send({0x01, 0x00, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x8B, 0x00, 0x80, 0x88, 0xFF});
  ASSERT_TRUE(peer.waitFor([&] { return peer.feedback().size() == 3; }, 2s));
  const auto end = std::chrono::steady_clock::now();

  const auto all = sim::feedback::all(peer);
  ASSERT_EQ(all.size(), 3u);
  for (const auto& packet : all) EXPECT_EQ(packet.problem, "");
  EXPECT_GE(all[0].at, start);
  EXPECT_LE(all[0].at, between);
  EXPECT_GE(all[1].at, between);
  // Equal times are allowed, as the last two packets are sent back to back.
  EXPECT_LE(all[1].at, all[2].at);
  EXPECT_LE(all[2].at, end);

  const auto histories = sim::feedback::histories(peer);
  ASSERT_EQ(histories.size(), 2u);
  EXPECT_EQ(histories[1].sequence, 1);
  ASSERT_EQ(histories[1].history->size(), 2u);
  EXPECT_EQ(histories[1].history->at(0).buttonMask, 0x8u);
  EXPECT_FALSE(histories[1].history->at(0).pressed);
  const auto states = sim::feedback::states(peer);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0].state->version12);
  // Bytes 17 and 18 of the state, 0x01 0x02, read high byte first.
  EXPECT_EQ(states[0].state->leftX, 0x0102);
}

TEST_F(TakionPeerTest, ResendsItsDataUntilAcknowledged) {
  sim::TakionConsole console;
  console.retransmitInterval = 50ms;
  sim::TakionPeer peer(loop_, recorder_, address_.text(), console);
  Client client(address_, sim::kTakionStreamPort);
  // With no handshake there is no client tag to address, so nothing is sent and no TSN is used:
  // the first send below still gets kConsoleTag.
  EXPECT_FALSE(peer.sendData(1, 0, Bytes{1}).has_value());  // no client yet
  handshake(client);
  peer.setKeys(kHandshakeKey, kSecret);

  EXPECT_EQ(peer.sendData(2, 7, Bytes{0xab, 0xcd}), kConsoleTag);
  // The fragment takes the next TSN like any other chunk. The last argument is the chunk flags, 1
  // for the final piece.
  EXPECT_EQ(peer.sendDataFragment(2, Bytes{0xef}, 1), kConsoleTag + 1);
  const auto whole = client.receive();
  const auto fragment = client.receive();
  ASSERT_TRUE(whole && fragment);
  // TSN, channel, two zero bytes, data type, payload; the fragment without the data type. Key
  // positions: 2 bytes use 4.
  EXPECT_EQ(withoutMac(*whole), join({{0x00, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0, 0, 0},
                                      {0x00, 0x01, 0x00, 0x0f},
                                      be32(kConsoleTag),
                                      {0x00, 0x02, 0x00, 0x00, 0x07, 0xab, 0xcd}}));
  EXPECT_EQ(withoutMac(*fragment), join({{0x00, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0, 0, 4},
                                         {0x00, 0x01, 0x00, 0x0d},
                                         be32(kConsoleTag + 1),
                                         {0x00, 0x02, 0x00, 0x00, 0xef}}));
  EXPECT_TRUE(consoleSigned(*whole, 5, 9, true));
  EXPECT_TRUE(consoleSigned(*fragment, 5, 9, true));

  // Unacknowledged, both come again unchanged; a DATA_ACK of the first stops only the first.
  EXPECT_EQ(client.receive(), whole);
  // The comparison includes MAC and key position: a resend repeats the stored datagram and does
  // not sign it anew at a later position.
  EXPECT_EQ(client.receive(), fragment);
  Bytes ack = join({{0x00},
                    be32(kConsoleTag),
                    {0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x00, 0x00, 0x10},
                    be32(kConsoleTag),
                    {0x00, 0x01, 0x90, 0x00, 0, 0, 0, 0}});
  // With keys set, an acknowledgement without a valid MAC would be refused and both chunks would
  // keep coming.
  clientSign(ack, 5, 9, true, 0);
  client.send(ack);
  ASSERT_TRUE(peer.waitFor([&] { return peer.unacknowledged() == 1; }, 2s));
  int wholeAgain = 0;
  // Counts three more fragments and tolerates the first chunk in between, since a copy sent before
  // the acknowledgement was handled may still be queued at the socket.
  for (int fragments = 0; fragments < 3;) {
    const auto again = client.receive();
    ASSERT_TRUE(again.has_value());
    if (*again == *fragment) {
      ++fragments;
    } else {
      EXPECT_EQ(*again, *whole);
      ++wholeAgain;
    }
  }
  EXPECT_LE(wholeAgain, 1) << "only a resend already in flight may still arrive";
  ASSERT_EQ(peer.dataAcks().size(), 1u);
  EXPECT_EQ(peer.dataAcks()[0].cumulativeTsn, kConsoleTag);
  EXPECT_EQ(peer.dataAcks()[0].window, 102400u);
  // Index 1 is the fragment. The client has read it five times by now: the first send, one resend
  // and three in the loop.
  EXPECT_GE(peer.sentData()[1].transmissions, 4u);
}

TEST_F(TakionPeerTest, AckPoliciesWithholdOrLoseAcknowledgements) {
  sim::TakionPeer peer(loop_, recorder_, address_.text());
  Client client(address_, sim::kTakionStreamPort);
  handshake(client);
  // Withhold stays in force for its TSN however often the chunk comes. Lose drops one
  // acknowledgement and lets the next through.
  peer.setAckPolicy(kClientTsn, sim::AckPolicy::Withhold);
  peer.setAckPolicy(kClientTsn + 1, sim::AckPolicy::Lose);

  client.send(clientData(kClientTsn, 1, 0, {1}));
  EXPECT_FALSE(client.receive(100ms).has_value());
  client.send(clientData(kClientTsn, 1, 0, {1}));  // still withheld
  EXPECT_FALSE(client.receive(100ms).has_value());
  client.send(clientData(kClientTsn + 1, 1, 0, {2}));
  EXPECT_FALSE(client.receive(100ms).has_value());  // built and lost
  client.send(clientData(kClientTsn + 1, 1, 0, {2}));
  // The cumulative TSN also covers the chunk whose own acknowledgement was withheld.
  EXPECT_EQ(client.receive(), dataAck(kClientTsn + 1));  // the retransmission is answered
  // Both payloads are delivered once, because the policies affect the answer and not the delivery.
  EXPECT_EQ(peer.messages().size(), 2u);

  // A test's own DATA_ACK, whatever the policy.
  EXPECT_EQ(peer.sendDataAck(kClientTsn), 0u);
  EXPECT_EQ(client.receive(), dataAck(kClientTsn));
}

TEST_F(TakionPeerTest, WritesAvPacketsOfEachVersion) {
  struct Case {
    uint8_t version;
    sim::takion::AvPacket packet;
    Bytes header;  // with a zero MAC and key position 0
  };
  // The total is stored minus one, so unit 2 of 5 with 1 FEC packs to 0x400000 | 0x1000 | 1 =
  // 0x00401001. Stream index 3 becomes 3 << 5 = 0x60.
  sim::takion::AvPacket video;
  video.packetIndex = 0x0102;
  video.frameIndex = 0x0304;
  video.unitIndex = 2;
  video.unitsTotal = 5;
  video.unitsFec = 1;
  video.codec = 6;
  video.videoWord = 0xbeef;
  video.adaptiveStreamIndex = 3;
  video.payload = {0xd0, 0xd1, 0xd2, 0xd3};
  sim::takion::AvPacket audio;
  audio.video = false;
  audio.unitIndex = 1;
  audio.unitsTotal = 3;
  audio.unitsFec = 5;
  audio.audioByte = 0x42;
  audio.payload = {0xa0};
  sim::takion::AvPacket audio7 = audio;
  // Version 7 packs audio units like the video word: 8 << 21 | 128 << 10 | 5 is 0x01020005, the
  // same four bytes that version 9 uses for unit 1 of 3 with 5 FEC.
  audio7.unitIndex = 8;
  audio7.unitsTotal = 129;
  sim::takion::AvPacket haptics = audio;
  // The extension flag turns the audio type byte 0x03 into 0x13.
  haptics.marker = 2;
  haptics.extension = true;
  haptics.extensionBytes = {0xe0, 0xe1, 0xe2};
  const Case cases[] = {
      // Video: unit word 2 << 21 | 4 << 10 | 1, then codec, MAC, key position, the 16-bit value
      // and the stream index in bits 5-7; the payload at 21.
      {12, video, {0x02, 0x01, 0x02, 0x03, 0x04, 0x00, 0x40, 0x10, 0x01, 0x06, 0,
                   0,    0,    0,    0,    0,    0,    0,    0xbe, 0xef, 0x60}},
      // Audio at 9: 8-bit unit index and total - 1, 16 bits of FEC; one byte at 18.
      {9, audio, {0x03, 0, 0, 0, 0, 0x01, 0x02, 0x00, 0x05, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x42}},
      // The same unit bytes at 7 are unit 8 of 129 with 5 FEC; no byte at 18.
      {7, audio7, {0x03, 0, 0, 0, 0, 0x01, 0x02, 0x00, 0x05, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Haptics at 12: the extension flag, three extension bytes, then the marker 2.
      {12, haptics, {0x13, 0, 0, 0, 0, 0x01, 0x02, 0x00, 0x05, 0x00, 0,   0,
                     0,    0, 0, 0, 0, 0,    0x42, 0xe0, 0xe1, 0xe2, 0x02}},
  };
  for (const Case& c : cases) {
    // avDatagram leaves payload and MAC as they are, so the layout can be compared in the clear;
    // encryption and signing come with sendAv.
    EXPECT_EQ(sim::takion::avDatagram(c.version, c.packet, 0), join({c.header, c.packet.payload}))
        << "version " << int(c.version);
    EXPECT_EQ(sim::takion::avHeaderSize(c.version, c.packet), c.header.size());
  }

  // Sent by the peer with keys: the payload encrypted at key position + 16, the MAC over the
  // encrypted datagram with its key position.
  sim::TakionPeer peer(loop_, recorder_, address_.text());
  Client client(address_, sim::kTakionStreamPort);
  handshake(client);
  peer.setKeys(kHandshakeKey, kSecret);
  EXPECT_EQ(peer.sendAv(video), 0u);
  EXPECT_EQ(peer.sendAv(video), 42u);  // 25 bytes + 4 use 29 + 13
  // An explicit position beyond 32 bits, to show that the MAC and the encryption use the whole
  // value while the field carries its low half.
  EXPECT_EQ(peer.sendAv(video, 0x123456789), 0x123456789u);
  for (uint64_t keyPos : {uint64_t{0}, uint64_t{42}, uint64_t{0x123456789}}) {
    const auto datagram = client.receive();
    ASSERT_TRUE(datagram.has_value());
    ASSERT_EQ(datagram->size(), 25u);
    EXPECT_EQ(sim::takion::readBe32(*datagram, 14), static_cast<uint32_t>(keyPos));
    // Unlike messages, AV packets keep the key position field in the MAC'd bytes, hence false.
    EXPECT_TRUE(consoleSigned(*datagram, 10, 14, false, keyPos));
    Bytes payload(datagram->begin() + 21, datagram->end());
    // The cipher is an XOR with the key stream, so applying it again at the same position restores
    // the payload.
    sim::KeyStream(3, kHandshakeKey, kSecret).applyXor(keyPos + 16, payload);
    EXPECT_EQ(payload, video.payload);
  }
}

TEST_F(TakionPeerTest, ImpairsWhatItReceives) {
  sim::TakionPeer peer(loop_, recorder_, address_.text());
  Client client(address_, sim::kTakionStreamPort);
  handshake(client);
  peer.setKeys(kHandshakeKey, kSecret);
  auto data = [](uint32_t n) {
    // A one-byte payload uses 1 + 1 = 2 key positions, so chunk n sits at 2 * n: data(4) is at 8.
    Bytes datagram = clientData(kClientTsn + n, 1, 0, {static_cast<uint8_t>(n)}, 2 * n);
    clientSign(datagram, 5, 9, true, 2 * n);
    return datagram;
  };
  auto acknowledged = [&] {
    const auto ack = client.receive();
    // The acknowledged TSN is at offset 17 of a DATA_ACK, given here relative to the first.
    // 0xffffffff stands for no answer, so a timeout cannot pass for chunk 0.
    return ack ? sim::takion::readBe32(*ack, 17) - kClientTsn : 0xffffffffu;
  };

  peer.faults().nextOnReceive({sim::FaultKind::Drop});
  client.send(data(0));  // lost on the way: the client must send it again
  EXPECT_FALSE(client.receive(100ms).has_value());
  client.send(data(0));
  EXPECT_EQ(acknowledged(), 0u);

  peer.faults().nextOnReceive({sim::FaultKind::Reorder, 2s});
  client.send(data(1));  // held back until data 2 has been taken
  client.send(data(2));
  // Data 2 is taken first and opens a gap, so it draws no answer. The held data 1 then closes the
  // gap and a single acknowledgement covers both; without the reorder a 1 would come first.
  EXPECT_EQ(acknowledged(), 2u);

  peer.faults().nextOnReceive({sim::FaultKind::Duplicate});
  client.send(data(3));  // taken twice: delivered once, the copy answered again
  EXPECT_EQ(acknowledged(), 3u);
  EXPECT_EQ(acknowledged(), 3u);

  sim::Fault truncate{sim::FaultKind::Truncate};
  // Twenty of 27 bytes keep the key position at 9 to 12 but not the whole body. The MAC is checked
  // before the layout, so the cut shows up as a mismatch at 0x8, not as a length error.
  truncate.truncateTo = 20;
  // Faults queue up and each takes one datagram in order: the three sends of data(4) are
  // truncated, emptied and given a bad MAC.
  peer.faults().nextOnReceive(truncate);
  peer.faults().nextOnReceive({sim::FaultKind::Empty});
  peer.faults().nextOnReceive({sim::FaultKind::BadMac});
  for (int i = 0; i < 3; ++i) client.send(data(4));
  ASSERT_TRUE(peer.waitFor([&] { return peer.rejected().size() == 3; }, 2s));
  const auto rejected = peer.rejected();
  EXPECT_EQ(rejected[0].reason, "MAC mismatch for packet type 0 at key position 0x8");
  EXPECT_EQ(rejected[0].bytes.size(), 20u);
  EXPECT_EQ(rejected[1].reason, "empty datagram");
  EXPECT_EQ(rejected[2].reason, "MAC mismatch for packet type 0 at key position 0x8");
  // The fault flips the lowest bit of the first MAC byte.
  EXPECT_EQ(rejected[2].bytes[5] ^ data(4)[5], 0x01);
  // The truncated and the spoiled datagram count; the empty one has no MAC to check.
  EXPECT_EQ(peer.badMacs(), 2u);

  std::vector<uint32_t> tsns;
  for (const auto& message : peer.messages()) tsns.push_back(message.firstTsn - kClientTsn);
  // Data 4 is missing because all three of its copies were damaged, and 1 and 2 are in order
  // despite the swap.
  EXPECT_EQ(tsns, (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST_F(TakionPeerTest, ImpairsWhatItSends) {
  sim::TakionPeer peer(loop_, recorder_, address_.text());
  Client client(address_, sim::kTakionStreamPort);
  handshake(client);
  peer.setKeys(kHandshakeKey, kSecret);
  sim::takion::AvPacket packet;
  packet.payload = {1, 2, 3, 4};
  auto index = [](const Bytes& datagram) { return sim::takion::readBe16(datagram, 1); };

  peer.faults().next({sim::FaultKind::Reorder, 2s});
  packet.packetIndex = 1;
  peer.sendAv(packet);
  packet.packetIndex = 2;
  peer.sendAv(packet);
  // The first packet is held back until the second has gone out.
  EXPECT_EQ(index(*client.receive()), 2);
  EXPECT_EQ(index(*client.receive()), 1);

  sim::Fault truncate{sim::FaultKind::Truncate};
  truncate.truncateTo = 10;
  peer.faults().next(truncate);
  peer.faults().next({sim::FaultKind::Empty});
  peer.faults().next({sim::FaultKind::BadMac});
  // The same packet three times, once for each queued fault, in the order they were queued.
  for (int i = 0; i < 3; ++i) peer.sendAv(packet);
  EXPECT_EQ(client.receive()->size(), 10u);
  EXPECT_EQ(client.receive()->size(), 0u);
  auto spoiled = client.receive();
  ASSERT_TRUE(spoiled.has_value());
  (*spoiled)[10] ^= 0x01;  // the fault flipped the lowest bit of the MAC
  // Once the bit is restored the MAC holds, so the fault was applied after signing and touched
  // nothing else.
  EXPECT_TRUE(consoleSigned(*spoiled, 10, 14, false));
}

TEST_F(TakionPeerTest, RefusesMalformedDatagramsWithAReason) {
  sim::TakionPeer peer(loop_, recorder_, address_.text());
  Client client(address_, sim::kTakionStreamPort);
  // A well-formed chunk, refused purely because no INIT or COOKIE came before it.
  client.send(clientData(kClientTsn, 1, 0, {1}));
  ASSERT_TRUE(peer.waitFor([&] { return peer.rejected().size() == 1; }, 2s));
  EXPECT_EQ(peer.rejected()[0].reason, "message before the handshake");
  handshake(client);

  Bytes longer = clientData(kClientTsn, 1, 0, {1});
  // The datagram grows to 28 bytes while the chunk still claims 14, which with the 13 header bytes
  // accounts for 27.
  longer.push_back(0);
  Bytes otherTag = clientData(kClientTsn, 1, 0, {1});
  otherTag[4] ^= 1;
  Bytes unknownChunk = clientData(kClientTsn, 1, 0, {1});
  unknownChunk[13] = 0x05;
  // The chunk length 10 agrees with the datagram's 23 bytes, so the length check passes. The body
  // of 6 bytes then stops short of the 8 that hold TSN, channel and two zero bytes.
  const Bytes shortData = {0x00, 0x1c, 0x2d, 0x3e, 0x4f, 0,    0,    0,    0,    0,    0,   0,
                           0,    0x00, 0x01, 0x00, 0x0a, 0x11, 0x22, 0x33, 0x44, 0x00, 0x01};
  Bytes shortAck = dataAck(0);
  // dataAck builds the console's own packet, addressed to the client. Without the console's tag
  // the tag check would refuse it before its length is looked at.
  std::copy_n(be32(kConsoleTag).begin(), 4, shortAck.begin() + 1);
  shortAck[16] = 0x0c;
  // 13 + 12 = 25 keeps the datagram consistent with the shortened chunk length, leaving the
  // DATA_ACK's own size as the sole problem.
  shortAck.resize(25);
  // No keys are set in this test, so the reasons come from the layout checks. Several sizes sit
  // just under a limit: 16 of 17, 14 of 15 for congestion and 11 of 12 for feedback.
  const struct {
    Bytes datagram;
    const char* reason;
  } cases[] = {
      {Bytes(16, 0), "message shorter than 17 bytes"},
      {longer, "message of 28 bytes with chunk length 14"},
      {otherTag, "message tag 0x1c2d3e4e, expected 0x1c2d3e4f"},
      {unknownChunk, "unknown chunk type 0x5"},
      {shortData, "DATA chunk body of 6 bytes"},
      {shortAck, "DATA_ACK chunk length 12"},
      {clientData(kClientTsn + 4096, 1, 0, {1}), "DATA TSN 0x11224344 too far ahead of 0x11223344"},
      {Bytes(14, 5), "congestion packet of 14 bytes"},
      {Bytes(11, 6), "feedback packet of 11 bytes"},
      {Bytes(20, 4), "packet type 0x4"},
      {Bytes{}, "empty datagram"},
  };
  for (const auto& c : cases) client.send(c.datagram);
  // Entry 0 is the chunk from before the handshake, so the cases start at index 1, in the order
  // they were sent.
  ASSERT_TRUE(peer.waitFor([&] { return peer.rejected().size() == 1 + std::size(cases); }, 2s));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(peer.rejected()[1 + i].reason, cases[i].reason);
  EXPECT_TRUE(peer.chunks().empty());
  // Refused datagrams are recorded but draw no answer and leave no chunk.
  EXPECT_FALSE(client.receive(50ms).has_value());
}

}  // namespace
