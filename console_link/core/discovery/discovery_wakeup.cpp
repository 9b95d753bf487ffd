// Waking one console from standby by address.
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "console_link/core/discovery/discovery.h"

namespace core {

// Resolves the host, adds the port that belongs to the console type and sends one Wakeup packet
// with the credential, through the caller's discovery or a temporary one.
ErrorCode discovery_wakeup(const Log* log, Discovery* discovery, const char* host, uint64_t user_credential,
                           bool ps5) {
  addrinfo hints{};
  // Only an IPv6 literal contains a colon, so a host name is looked up as IPv4.
  hints.ai_family = strchr(host, ':') != nullptr ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &results) != 0) {
    log_printf(log, kLogError, "DiscoveryManager failed to getaddrinfo for wakeup");
    return ErrorCode::Network;
  }

  sockaddr_storage destination{};
  socklen_t destination_length = 0;
  for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_in6))
      continue;
    std::memcpy(&destination, ai->ai_addr, ai->ai_addrlen);
    // The length doubles as the found flag: it stays 0 when no result passes the filter.
    destination_length = ai->ai_addrlen;
    break;
  }
  freeaddrinfo(results);
  if (destination_length == 0) {
    log_printf(log, kLogError, "DiscoveryManager failed to get suitable address from getaddrinfo for wakeup");
    return ErrorCode::Unknown;
  }

  // getaddrinfo got no service name, so the resolved address has no port until it is written here.
  const uint16_t port = htons(ps5 ? kDiscoveryPortPs5 : kDiscoveryPortPs4);
  if (destination.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&destination)->sin_port = port;
  } else {
    reinterpret_cast<sockaddr_in6*>(&destination)->sin6_port = port;
  }

  DiscoveryPacket packet{};
  packet.cmd = DiscoveryCmd::Wakeup;
  packet.protocol_version = ps5 ? kDiscoveryProtocolVersionPs5 : kDiscoveryProtocolVersionPs4;
  packet.user_credential = user_credential;
  const auto* addr = reinterpret_cast<const sockaddr*>(&destination);

  // A caller's discovery is only borrowed and is not closed here.
  if (discovery != nullptr) return discovery_send(discovery, &packet, addr, destination_length);

  Discovery temporary;
  const ErrorCode err = discovery_init(&temporary, log, destination.ss_family);
  if (err != ErrorCode::Success) {
    log_printf(log, kLogError, "Failed to init temporary discovery for wakeup: %s", error_code_string(err));
    return err;
  }
  const ErrorCode sent = discovery_send(&temporary, &packet, addr, destination_length);
  // The send's result is kept until the temporary discovery is closed, so a failed send releases
  // it too.
  discovery_fini(&temporary);
  return sent;
}

}  // namespace core
