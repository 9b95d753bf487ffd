// A loopback address of its own for one test: 127.0.0.N, so the console's fixed ports (9295,
// 9296, 9297, 9302, 987) never collide between tests that run at the same time.
//
// An address is reserved by an exclusive lock on /tmp/corvel-loopback/127.0.0.N.lock, held for
// the object's life, so concurrent test processes on one machine never get the same N. An address
// whose console ports are already taken by someone who does not use the lock is passed over.
//
// IPv6 has one loopback address, "::1": LoopbackAddress(AF_INET6) waits for the lock on it, so
// tests that need a console on IPv6 run one after another.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace sim {

class LoopbackAddress {
 public:
  // Reserves the first free address in 127.0.0.64 .. 127.0.0.254 (low numbers are left to tests
  // that pick an address by hand). Throws std::runtime_error when none is free.
  LoopbackAddress();
  // AF_INET as above; AF_INET6 reserves "::1", waiting while another test holds it.
  explicit LoopbackAddress(int family);
  ~LoopbackAddress();
  LoopbackAddress(const LoopbackAddress&) = delete;
  LoopbackAddress& operator=(const LoopbackAddress&) = delete;

  const std::string& text() const { return text_; }  // "127.0.0.N" or "::1"
  int family() const { return family_; }
  // IPv4 only:
  in_addr addr() const;
  sockaddr_in sockaddr(uint16_t port) const;

 private:
  int family_ = AF_INET;
  std::string text_;
  int lockFd_ = -1;
};

}  // namespace sim
