/*
 * Copies a resolved address and changes only the copy's port, so one lookup result can serve
 * several ports.
 */
#include "console_link/core/base/console_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace core {

// The caller releases the result with free.
sockaddr* console_address_with_port(const addrinfo* ai, uint16_t port, socklen_t* len) {
  auto* sa = static_cast<sockaddr*>(malloc(ai->ai_addrlen));
  if (sa == nullptr) return nullptr;
  memcpy(sa, ai->ai_addr, ai->ai_addrlen);
  // The buffer is only ai_addrlen bytes long, so the length test keeps the port write inside it.
  if (sa->sa_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in))
    reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
  else if (sa->sa_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6))
    reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
  *len = ai->ai_addrlen;
  return sa;
}

}  // namespace core
