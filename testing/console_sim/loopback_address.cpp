/*
 * Picks a loopback address and keeps it reserved through a locked file descriptor that lives as
 * long as the object. For IPv4 the constructor walks the host numbers upwards and keeps the first
 * whose lock it gets and whose console ports can be bound. For IPv6 it blocks on a single lock and
 * probes no ports.
 */
#include "testing/console_sim/loopback_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace sim {
namespace {

constexpr int kFirstHost = 64;
constexpr int kLastHost = 254;
constexpr const char* kLockFolder = "/tmp/corvel-loopback";

// True when nobody holds address:port for `type` right now. A port this process may not bind at
// all (987 without the privilege) does not count against the address.
bool portFree(const std::string& address, int type, uint16_t port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // Lets a TCP port with old connections in TIME_WAIT count as free. UDP goes without the option,
  // because on Linux it can let two sockets share a port.
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || errno == EACCES;
  close(fd);
  return ok;
}

bool consolePortsFree(const std::string& address) {
  return portFree(address, SOCK_DGRAM, 9295) && portFree(address, SOCK_STREAM, 9295) &&
         portFree(address, SOCK_DGRAM, 9302) && portFree(address, SOCK_DGRAM, 987) &&
         portFree(address, SOCK_DGRAM, 9296) && portFree(address, SOCK_DGRAM, 9297);
}

}  // namespace

LoopbackAddress::LoopbackAddress() : LoopbackAddress(AF_INET) {}

LoopbackAddress::LoopbackAddress(int family) : family_(family) {
  // The result is ignored because the folder usually exists already; if it can't be created, the
  // opens below fail.
  mkdir(kLockFolder, 0777);
  if (family == AF_INET6) {
    const std::string lockPath = std::string(kLockFolder) + "/ipv6-loopback.lock";
    lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lockFd_ < 0 || flock(lockFd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lockPath);
    text_ = "::1";
    return;
  }
  if (family != AF_INET) throw std::invalid_argument("LoopbackAddress: family must be AF_INET or AF_INET6");
  for (int host = kFirstHost; host <= kLastHost; ++host) {
    const std::string text = "127.0.0." + std::to_string(host);
    const std::string lockPath = std::string(kLockFolder) + "/" + text + ".lock";
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // The lock comes first, so only its holder probes the ports. The probe sockets are closed
    // again, and from then on the lock alone keeps the address reserved. Each open() has its own
    // flock lock, so two objects in one process also get different addresses.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !consolePortsFree(text)) {
      close(fd);
      continue;
    }
    text_ = text;
    lockFd_ = fd;
    return;
  }
  throw std::runtime_error("no free loopback address in 127.0.0.64-254");
}

LoopbackAddress::~LoopbackAddress() {
  if (lockFd_ >= 0) close(lockFd_);  // releases the lock
}

in_addr LoopbackAddress::addr() const {
  in_addr a{};
  inet_pton(AF_INET, text_.c_str(), &a);
  return a;
}

sockaddr_in LoopbackAddress::sockaddr(uint16_t port) const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = addr();
  return sa;
}

}  // namespace sim
