// A plain UDP socket on a fixed loopback address and port that records what arrives: the far end
// of a request in tests that check the bytes a sender puts on the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace test_support {

class UdpProbe {
 public:
  // Port 0: one the kernel picks.
  UdpProbe(sa_family_t family, const char* address, uint16_t port) {
    fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t length;
    if (family == AF_INET) {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
      in4->sin_family = AF_INET;
      in4->sin_port = htons(port);
      inet_pton(AF_INET, address, &in4->sin_addr);
      length = sizeof *in4;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      inet_pton(AF_INET6, address, &in6->sin6_addr);
      length = sizeof *in6;
    }
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
  }
  ~UdpProbe() { close(fd_); }
  UdpProbe(const UdpProbe&) = delete;
  UdpProbe& operator=(const UdpProbe&) = delete;

  bool bound() const { return bound_; }
  int fd() const { return fd_; }

  // The next datagram within timeoutMs; empty when none came.
  std::string receive(int timeoutMs = 1000) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) != 1) return {};
    char buf[2048];
    const ssize_t got = recv(fd_, buf, sizeof buf, 0);
    return got > 0 ? std::string(buf, static_cast<size_t>(got)) : std::string();
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace test_support
