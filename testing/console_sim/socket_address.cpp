#include "testing/console_sim/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace sim {

bool parseNumericAddress(const std::string &text, uint16_t port, sockaddr_storage *out, socklen_t *outLength) {
  *out = sockaddr_storage{};
  auto *v4 = reinterpret_cast<sockaddr_in *>(out);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *outLength = sizeof(sockaddr_in);
    return true;
  }
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *outLength = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

void numericAddress(const sockaddr_storage &address, std::string *text, uint16_t *port) {
  char buffer[INET6_ADDRSTRLEN] = {};
  text->clear();
  *port = 0;
  if (address.ss_family == AF_INET) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer);
    *port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer);
    *port = ntohs(v6->sin6_port);
  } else {
    return;
  }
  *text = buffer;
}

}  // namespace sim
