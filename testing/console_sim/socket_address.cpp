/*
 * Turns numeric IPv4 and IPv6 text into socket addresses and back without any name lookup, and
 * opens bound, non-blocking sockets from such text. bindSocket parses the address first, because
 * the family found there decides which kind of socket is made.
 */
#include "testing/console_sim/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace sim {

bool parseNumericAddress(const std::string& text, uint16_t port, sockaddr_storage* out,
                         socklen_t* outLength) {
  *out = sockaddr_storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  // IPv4 is tried first and IPv6 only when that fails. inet_pton returns 1 on success alone, and
  // both views lie over the same zeroed storage.
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *outLength = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *outLength = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

void numericAddress(const sockaddr_storage& address, std::string* text, uint16_t* port) {
  // INET6_ADDRSTRLEN has room for the longest text of either family.
  char buffer[INET6_ADDRSTRLEN] = {};
  text->clear();
  *port = 0;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer);
    *port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer);
    *port = ntohs(v6->sin6_port);
  } else {
    return;
  }
  *text = buffer;
}

int bindSocket(const std::string& address, uint16_t port, int type) {
  const std::string name = (type == SOCK_STREAM ? "tcp " : "udp ") + address + ":" + std::to_string(port);
  sockaddr_storage local{};
  socklen_t localLength = 0;
  // Parsing comes before socket(), so bad text throws with no descriptor to give back.
  if (!parseNumericAddress(address, port, &local, &localLength)) {
    throw std::system_error(EINVAL, std::generic_category(), "not a numeric address: " + name);
  }
  int fd = socket(local.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket " + name);
  int one = 1;
  // This has an effect on the bind only when set before it.
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), localLength) != 0) {
    // Saved first, because close() may overwrite errno before the exception is built.
    int error = errno;
    close(fd);
    throw std::system_error(error, std::generic_category(), "bind " + name);
  }
  return fd;
}

}  // namespace sim
