// The console simulator's Takion peer against hand-built datagrams: a plain socket plays the
// client and the expected bytes are written out from the packet layouts.
#include "testing/console_sim/takion_peer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "testing/console_sim/loopback_address.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A UDP socket connected to the peer, as the client's own socket is.
class Client {
 public:
  Client(const sim::LoopbackAddress& address, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = address.sockaddr(port);
    EXPECT_EQ(connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  }
  ~Client() { close(fd_); }

  void send(const Bytes& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  std::optional<Bytes> receive(std::chrono::milliseconds wait = 2s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    Bytes buffer(2048);
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

 private:
  int fd_ = -1;
};

const Bytes kCookie = {0xc0, 0x0c, 0x1e, 0x5a, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                       13,   14,   15,   16,   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};

// Client tag 0x11223344, the console's default tag 0x1c2d3e4f.
const Bytes kInit = {0x00, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                     0,    0,    0x01, 0x00, 0x00, 0x14, 0x11, 0x22, 0x33, 0x44, 0x00,
                     0x01, 0x90, 0x00, 0x00, 0x64, 0x00, 0x64, 0x11, 0x22, 0x33, 0x44};
const Bytes kInitAck = join(
    {{0x00, 0x11, 0x22, 0x33, 0x44, 0,    0,    0,    0,    0,    0,    0,    0,    0x02, 0x00, 0x00, 0x34,
      0x1c, 0x2d, 0x3e, 0x4f, 0x00, 0x02, 0x00, 0x00, 0x00, 0x64, 0x00, 0x64, 0x1c, 0x2d, 0x3e, 0x4f},
     kCookie});
const Bytes kCookieChunk =
    join({{0x00, 0x1c, 0x2d, 0x3e, 0x4f, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0x00, 0x00, 0x24}, kCookie});
const Bytes kCookieAck = {0x00, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0x0b, 0x00, 0x00, 0x04};

class TakionPeerTest : public ::testing::Test {
 protected:
  // Runs INIT and COOKIE as a client does.
  void handshake(Client& client) {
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
  EXPECT_EQ(recorder_.on(sim::Transport::Udp, sim::kTakionStreamPort).size(), 3u);
}

TEST_F(TakionPeerTest, StreamCountsCookieAndTagComeFromTheConsole) {
  sim::TakionConsole console;
  console.port = sim::kTakionProbePort;
  console.tag = 0xa0b0c0d0;
  console.outboundStreams = 101;
  console.inboundStreams = 99;
  console.cookie.fill(0x77);
  sim::TakionPeer peer(loop_, recorder_, address_.text(), console);
  Client client(address_, sim::kTakionProbePort);
  client.send(kInit);
  const auto answer = client.receive();
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->size(), 65u);
  EXPECT_EQ(Bytes(answer->begin() + 17, answer->begin() + 21), (Bytes{0xa0, 0xb0, 0xc0, 0xd0}));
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
    Bytes init = kInit;
    if (c.value < 0)
      init.resize(c.offset);
    else
      init[c.offset] = static_cast<uint8_t>(c.value);
    client.send(init);
    EXPECT_FALSE(client.receive(100ms).has_value()) << c.problem;
    EXPECT_EQ(peer.inits().back().problem, c.problem);
  }
  EXPECT_FALSE(peer.clientTag().has_value());
}

TEST_F(TakionPeerTest, RepeatsTheInitAckOrStaysSilentWhenTold) {
  sim::TakionConsole console;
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
  wrong.back() ^= 1;
  client.send(wrong);
  EXPECT_FALSE(client.receive(100ms).has_value());
  EXPECT_EQ(peer.cookies().back().problem, "cookie differs from the INIT_ACK's");

  console.answerInit = false;
  peer.setConsole(console);
  client.send(kInit);
  EXPECT_FALSE(client.receive(100ms).has_value());
  EXPECT_EQ(peer.inits().size(), 2u);
}

}  // namespace
