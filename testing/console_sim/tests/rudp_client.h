// The client the reliable-UDP tests play by hand: a UDP socket connected to the console that sends
// datagrams built byte by byte (rudp_wire.h's layouts) and reads the console's answers the same
// way, and the control connect a PS5 client sends, its values encrypted as a client keys them.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/console_sim/ctrl_messages.h"
#include "testing/console_sim/rudp_console.h"
#include "testing/console_sim/rudp_wire.h"
#include "testing/console_sim/socket_address.h"
#include "testing/console_sim/text_codec.h"

namespace hand {

using namespace std::chrono_literals;
namespace rudp = sim::rudp;
using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kTag = 0x80001234;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline std::string textOf(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

inline Bytes frame(uint16_t type, std::span<const uint8_t> payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  Bytes out = {static_cast<uint8_t>(n >> 24),
               static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(n),
               static_cast<uint8_t>(type >> 8),
               static_cast<uint8_t>(type),
               0,
               0};
  for (uint8_t byte : payload) out.push_back(byte);
  return out;
}

inline sim::Block16 hexBlock(const std::string& hex) {
  sim::Block16 out{};
  const auto bytes = *sim::parseHex(hex);
  std::copy_n(bytes.begin(), 16, out.begin());
  return out;
}

// The client's end: a UDP socket connected to the console, its counter and the value it
// acknowledges with.
class Client {
 public:
  Client(const std::string& address, uint16_t port) {
    sockaddr_storage to{};
    socklen_t length = 0;
    EXPECT_TRUE(sim::parseNumericAddress(address, port, &to, &length));
    fd_ = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&to), length), 0);
  }
  ~Client() { close(fd_); }

  void send(const Bytes& datagram) {
    ASSERT_EQ(::send(fd_, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
  }
  std::optional<Bytes> receive(std::chrono::milliseconds timeout = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Bytes buffer(65536);
    const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(got));
    return buffer;
  }
  // The next datagram, decoded; fails the test when none comes.
  rudp::DecodedDatagram next(std::chrono::milliseconds timeout = 5s) {
    auto bytes = receive(timeout);
    EXPECT_TRUE(bytes) << "no datagram from the console";
    return rudp::decode(bytes.value_or(Bytes{}));
  }

  // The next datagram's message of `type` (an Ack may come first); none when it has none.
  std::optional<rudp::DecodedMessage> nextOf(uint16_t type) {
    for (const auto& m : next().messages) {
      if (m.type == type && m.counter) return m;
    }
    ADD_FAILURE() << "no " << rudp::typeName(type);
    return std::nullopt;
  }

  // Init and Cookie; returns the Cookie Response's counter.
  uint16_t handshake() {
    send(rudp::encode({rudp::kInitRequest, rudp::initBlock(counter++, kTag)}));
    const auto init = nextOf(rudp::kInitResponse);
    if (!init || init->data.size() < 8) return 0;
    Bytes data = rudp::initBlock(counter++, kTag);
    data.insert(data.end(), init->data.begin() + 8, init->data.end());
    send(rudp::encode({rudp::kCookieRequest, data}));
    const auto answer = nextOf(rudp::kCookieResponse);
    if (!answer) return 0;
    remote = static_cast<uint16_t>(*answer->counter + 1);
    return *answer->counter;
  }
  // An HTTP request as Session Message + Ctrl Message; returns the reply's text.
  std::string request(const Bytes& text) {
    send(rudp::sessionDatagram(counter++, remote, text));
    const auto reply = nextOf(rudp::kCtrlMessage);
    if (!reply) return {};
    remote = static_cast<uint16_t>(*reply->counter + 1);
    return textOf(std::span(reply->data).subspan(2));
  }
  void ack() { send(rudp::encode({rudp::kAck, rudp::ackData(counter, remote)})); }
  // One control frame as a numbered Ctrl Message; returns its counter.
  uint16_t control(const Bytes& bytes) {
    const uint16_t c = counter++;
    send(rudp::encode({rudp::kCtrlMessage, rudp::counterData(c, bytes)}));
    return c;
  }

  uint16_t counter = 600;
  uint16_t remote = 0;

 private:
  int fd_ = -1;
};

// Opens the console's control channel as a PS5 client does (handshake, the control connect with
// the text a client sends, the acknowledgement); returns the session cipher as the client keys it.
inline sim::RpCipher connectControl(Client& client, sim::RudpConsole& console,
                                    const sim::RpConstants& constants, std::string* answerOut = nullptr) {
  const auto s = console.settings();
  const auto keys = sim::deriveSessionKeys(constants, s.console.target, s.nonce, hexBlock(s.console.rpKey));
  sim::RpCipher cipher(constants, s.console.target, keys->key, keys->ivSeed);
  Bytes did = {0x00, 0x18, 0x00, 0x00, 0x00, 0x07, 0x00, 0x40, 0x00, 0x80};
  did.resize(26, 0x44);
  did.resize(32, 0);
  const Bytes osType = {'W', 'i', 'n', '1', '0', '.', '0', '.', '0', 0};
  const std::string text =
      "GET /sie/ps5/rp/sess/ctrl HTTP/1.1\r\nHost: 127.0.0.1:9295\r\nUser-Agent: remoteplay Windows\r\n"
      "Connection: keep-alive\r\nContent-Length: 0\r\nRP-Auth: " +
      sim::base64Text(cipher.encrypt(0, hexBlock(s.console.registKey))) +
      "\r\nRP-Version: 1.0\r\nRP-Did: " + sim::base64Text(cipher.encrypt(1, did)) +
      "\r\nRP-ControllerType: 3\r\nRP-ClientType: 11\r\nRP-OSType: " +
      sim::base64Text(cipher.encrypt(2, osType)) +
      "\r\nRP-ConPath: 1\r\nRP-PadProcNo: 3\r\nRP-StartBitrate: " +
      sim::base64Text(cipher.encrypt(3, Bytes(4, 0))) +
      "\r\nRP-StreamingType: " + sim::base64Text(cipher.encrypt(4, Bytes{1, 0, 0, 0})) + "\r\n\r\n";
  client.handshake();
  const std::string answer = client.request(bytesOf(text));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  if (answerOut) *answerOut = answer;
  client.ack();
  EXPECT_TRUE(console.peer().waitFor([&] { return console.peer().channelOpen(); }, 5s));
  const auto connects = console.control().connectRequests();
  EXPECT_EQ(connects.size(), 1u);
  if (!connects.empty()) {
    EXPECT_TRUE(connects[0].problems.empty()) << connects[0].problems[0];
    EXPECT_EQ(connects[0].answeredStatus, 200);
  }
  return cipher;
}

// The switch-to-stream-connection message's data after the counter: its frame header and 16
// random bytes (0xE0, 0xE1, …).
inline Bytes switchMessage() {
  Bytes data(rudp::kSwitchBytes.begin(), rudp::kSwitchBytes.end());
  for (int i = 0; i < 16; ++i) data.push_back(static_cast<uint8_t>(0xE0 + i));
  return data;
}

}  // namespace hand
