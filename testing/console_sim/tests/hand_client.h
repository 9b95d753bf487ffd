// The client the simulator's probing and exchange tests play by hand: probe bytes laid out by
// offset as the message table gives them, a plain UDP socket, libcurl posts of session messages
// inside the client's envelope, and the Takion INIT that opens a connection over a punched hole.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/console_sim/notification_feed.h"
#include "testing/console_sim/probe_message.h"
#include "testing/console_sim/socket_address.h"

namespace hand {

using Bytes = std::vector<uint8_t>;

// An 88-byte probe laid out by offset.
inline Bytes probeBytes(uint8_t type, const sim::ProbeHashedId& a, const sim::ProbeHashedId& b, uint16_t sidA,
                        uint16_t sidB, const sim::ProbeRequestId& requestId,
                        const Bytes& address = Bytes(6, 0)) {
  Bytes bytes(88, 0);
  bytes[0] = type;
  std::memcpy(&bytes[4], a.data(), 20);
  std::memcpy(&bytes[36], b.data(), 20);
  bytes[68] = static_cast<uint8_t>(sidA >> 8);
  bytes[69] = static_cast<uint8_t>(sidA);
  bytes[70] = static_cast<uint8_t>(sidB >> 8);
  bytes[71] = static_cast<uint8_t>(sidB);
  std::memcpy(&bytes[75], requestId.data(), 5);
  std::memcpy(&bytes[80], address.data(), 6);
  return bytes;
}

// The six address bytes of a response: the IPv4 address and port XOR the four sid bytes.
inline Bytes encodedAddress(const std::string& address, uint16_t port, uint16_t sidA, uint16_t sidB) {
  uint8_t raw[4] = {};
  inet_pton(AF_INET, address.c_str(), raw);
  const uint8_t key[4] = {static_cast<uint8_t>(sidA >> 8), static_cast<uint8_t>(sidA),
                          static_cast<uint8_t>(sidB >> 8), static_cast<uint8_t>(sidB)};
  return {static_cast<uint8_t>(raw[0] ^ key[0]),      static_cast<uint8_t>(raw[1] ^ key[1]),
          static_cast<uint8_t>(raw[2] ^ key[2]),      static_cast<uint8_t>(raw[3] ^ key[3]),
          static_cast<uint8_t>((port >> 8) ^ key[0]), static_cast<uint8_t>((port & 0xff) ^ key[1])};
}

struct Datagram {
  Bytes bytes;
  std::string from;
  uint16_t fromPort = 0;
};

// One UDP socket (made in the namespace of the thread that constructs it).
class UdpClient {
 public:
  explicit UdpClient(const std::string& address) {
    fd_ = sim::bindSocket(address, 0, SOCK_DGRAM);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    sim::numericAddress(local, &address_, &port_);
  }
  ~UdpClient() { close(fd_); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;
  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }

  void send(const std::string& address, uint16_t port, const Bytes& bytes) {
    sockaddr_storage to{};
    socklen_t length = 0;
    ASSERT_TRUE(sim::parseNumericAddress(address, port, &to, &length));
    ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), length),
              static_cast<ssize_t>(bytes.size()));
  }
  // The same where a send may fail (an address without a route from here); false then.
  bool trySend(const std::string& address, uint16_t port, const Bytes& bytes) {
    sockaddr_storage to{};
    socklen_t length = 0;
    return sim::parseNumericAddress(address, port, &to, &length) &&
           sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), length) ==
               static_cast<ssize_t>(bytes.size());
  }
  // The next datagram within the time, read at its full size.
  std::optional<Datagram> receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Datagram d;
    d.bytes.resize(2048);
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<size_t>(n));
    sim::numericAddress(from, &d.from, &d.fromPort);
    return d;
  }

 private:
  int fd_ = -1;
  std::string address_;
  uint16_t port_ = 0;
};

// Posts one message text in the client's envelope; the HTTP status, 0 when the transfer failed.
inline long postMessage(const std::string& baseUrl, const std::string& messageText) {
  nlohmann::ordered_json envelope;
  envelope["channel"] = "remote_play:1";
  envelope["payload"] = "ver=1.0, type=text, body=" + messageText;
  envelope["to"] = nlohmann::ordered_json::array(
      {{{"accountId", "42"}, {"deviceUniqueId", std::string(64, 'a')}, {"platform", "PS5"}}});
  const std::string body = envelope.dump();
  const std::string url = baseUrl + "/api/sessionManager/v1/remotePlaySessions/web-1/sessionMessage";
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

// The next console message text the feed delivers, parsed; none within the time.
inline std::optional<nlohmann::json> nextConsoleMessage(sim::NotificationFeed& feed,
                                                        std::chrono::milliseconds timeout) {
  std::optional<sim::Notification> n = feed.waitNext(-1, timeout);
  if (!n) return std::nullopt;
  EXPECT_EQ(n->type, 16);
  const std::string payload = nlohmann::json::parse(n->json)["body"]["data"]["sessionMessage"]["payload"];
  EXPECT_EQ(payload.rfind("ver=1.0, type=text, body=", 0), 0u);
  return nlohmann::json::parse(payload.substr(payload.find("body=") + 5));
}

inline std::string resultText(int reqId) {
  return R"({"action":"RESULT","reqId":)" + std::to_string(reqId) + R"(,"error":0,"connRequest":{}})";
}

// A full-form OFFER or ACCEPT text of the client with one candidate list.
inline std::string clientMessageText(const std::string& action, int reqId, uint32_t sid, uint32_t peerSid,
                                     const std::string& candidatesJson, const std::string& hashedIdBase64) {
  return R"({"action":")" + action + R"(","reqId":)" + std::to_string(reqId) +
         R"(,"error":0,"connRequest":{"sid":)" + std::to_string(sid) + R"(,"peerSid":)" +
         std::to_string(peerSid) + R"(,"skey":"AAAAAAAAAAAAAAAAAAAAAA==","natType":2,"candidate":)" +
         candidatesJson +
         R"(,"defaultRouteMacAddr":"","localPeerAddr":{"accountId":"42","platform":"REMOTE_PLAY"},)"
         R"("localHashedId":")" +
         hashedIdBase64 + R"("}})";
}

inline std::string candidateJson(const std::string& type, const std::string& address, uint16_t port) {
  return R"({"type":")" + type + R"(","addr":")" + address + R"(","mappedAddr":"0.0.0.0","port":)" +
         std::to_string(port) + R"(,"mappedPort":0})";
}

// A client's Takion INIT: tag 0, no MAC or key position, an INIT chunk of 20 bytes with its tag,
// window 102400, 100 streams each way and its tag as the initial TSN.
inline Bytes takionInit(uint32_t tag) {
  Bytes b = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 20};
  for (uint32_t value : {tag, 102400u, 0x00640064u, tag}) {
    for (int shift : {24, 16, 8, 0}) b.push_back(static_cast<uint8_t>(value >> shift));
  }
  return b;
}

// The tag an INIT_ACK (65 bytes, chunk type 2) is addressed to; none for anything else.
inline std::optional<uint32_t> initAckTag(const std::optional<Datagram>& d) {
  if (!d || d->bytes.size() != 65 || d->bytes[0] != 0 || d->bytes[13] != 2) return std::nullopt;
  return (uint32_t{d->bytes[1]} << 24) | (uint32_t{d->bytes[2]} << 16) | (uint32_t{d->bytes[3]} << 8) |
         d->bytes[4];
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

}  // namespace hand
