// A UDP socket connected to the console simulator's Takion peer, as the client's own socket is:
// tests play the client with hand-built datagrams and read what the peer sends back.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "testing/console_sim/loopback_address.h"

namespace test_support {

class TakionClientSocket {
 public:
  TakionClientSocket(const sim::LoopbackAddress& address, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = address.sockaddr(port);
    EXPECT_EQ(connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  }
  ~TakionClientSocket() { close(fd_); }
  TakionClientSocket(const TakionClientSocket&) = delete;
  TakionClientSocket& operator=(const TakionClientSocket&) = delete;

  void send(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // The next datagram within `wait`; none when nothing came.
  std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds wait = std::chrono::seconds(2)) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    std::vector<uint8_t> buffer(65536);
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

 private:
  int fd_ = -1;
};

}  // namespace test_support
