// The discovery socket, its requests and the parsing of the consoles' answers.
#include "console_link/core/discovery/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console_link/core/base/http_message.h"

namespace core {
namespace {

// The family's any-address at `port`, with its length.
socklen_t any_address(sa_family_t family, uint16_t port, sockaddr_storage* out) {
  // Clearing the whole structure also zeroes the IPv6 flow information and scope, which are not
  // set below.
  std::memset(out, 0, sizeof *out);
  // Every family other than AF_INET is treated as IPv6, so the caller must already have refused
  // the rest, as discovery_init does.
  if (family == AF_INET) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(out);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    in4->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
  in6->sin6_family = AF_INET6;
  in6->sin6_addr = in6addr_any;
  in6->sin6_port = htons(port);
  return sizeof(sockaddr_in6);
}

// Writes the attempted address into local_addr even when the bind fails, so the record holds the
// last attempt. After a bind to port 0 it still shows port 0, not the port the system chose.
// discovery_send relies only on its family.
bool bind_port(Discovery* discovery, sa_family_t family, uint16_t port) {
  const socklen_t length = any_address(family, port, &discovery->local_addr);
  return bind(discovery->socket, reinterpret_cast<const sockaddr*>(&discovery->local_addr), length) == 0;
}

}  // namespace

ErrorCode discovery_init(Discovery* discovery, const Log* log, sa_family_t family) {
  discovery->log = log;
  // Set before the first check so that discovery_fini can be called after any failure without
  // closing an unrelated descriptor.
  discovery->socket = -1;
  if (family != AF_INET && family != AF_INET6) return ErrorCode::InvalidData;

  discovery->socket = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (discovery->socket < 0) {
    log_printf(log, kLogError, "Discovery failed to create socket");
    return ErrorCode::Network;
  }

  // The consoles answer to the request's source port; prefer the well-known range so a firewall
  // rule for it works, and fall back to any free port.
  bool bound = false;
  // Tries up to 17 ports, 9303 to 9319, on the same socket, which a failed bind leaves usable for
  // the next attempt.
  for (uint16_t port = kDiscoveryLocalPortFirst; port <= kDiscoveryLocalPortLast; port++) {
    bound = bind_port(discovery, family, port);
    if (bound) break;
    // Ports 9303 to 9318 announce the next higher port. Only 9319 announces the random one, since
    // the loop ends there.
    log_printf(log, kLogInfo,
               port < kDiscoveryLocalPortLast ? "Discovery failed to bind port %u, trying one higher"
                                              : "Discovery failed to bind port %u, trying random",
               port);
  }
  // Port 0 asks the system for any free port. If that fails too, the socket is closed here and
  // marked closed, so the caller has nothing to release.
  if (!bound && !bind_port(discovery, family, 0)) {
    log_printf(log, kLogError, "Discovery failed to bind");
    close(discovery->socket);
    discovery->socket = -1;
    return ErrorCode::Network;
  }

  const int enable = 1;
  // Sending to a broadcast address needs this option. A failure is only logged, because requests
  // to a single console's address still work without it.
  if (setsockopt(discovery->socket, SOL_SOCKET, SO_BROADCAST, &enable, sizeof enable) != 0) {
    log_printf(log, kLogError, "Discovery failed to setsockopt SO_BROADCAST");
  }
  return ErrorCode::Success;
}

void discovery_fini(Discovery* discovery) {
  // Resetting the descriptor to -1 makes a second call do nothing, where closing the same number
  // twice could hit a descriptor opened in between.
  if (discovery->socket >= 0) close(discovery->socket);
  discovery->socket = -1;
}

ErrorCode discovery_format_request(const DiscoveryPacket* packet, char* out, size_t* text_length) {
  if (packet->protocol_version == nullptr) return ErrorCode::Unknown;
  int written;
  switch (packet->cmd) {
    case DiscoveryCmd::Search:
      written = snprintf(out, kDiscoveryRequestMax, "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:%s\n",
                         packet->protocol_version);
      break;
    case DiscoveryCmd::Wakeup:
      // The credential is written as an unsigned decimal number. The cast matches the %llu format
      // on platforms where uint64_t is a different type.
      written = snprintf(out, kDiscoveryRequestMax,
                         "WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\n"
                         "user-credential:%llu\ndevice-discovery-protocol-version:%s\n",
                         static_cast<unsigned long long>(packet->user_credential), packet->protocol_version);
      break;
    default:
      return ErrorCode::Unknown;
  }
  if (written < 0) return ErrorCode::Unknown;
  // snprintf returns the length the full text would need, without its zero. A result of 511 just
  // fits, while 512 means the text was cut, so it is refused and text_length stays unset.
  if (static_cast<size_t>(written) >= kDiscoveryRequestMax) return ErrorCode::BufTooSmall;
  *text_length = static_cast<size_t>(written);
  return ErrorCode::Success;
}

ErrorCode discovery_send(Discovery* discovery, const DiscoveryPacket* packet, const sockaddr* addr,
                         socklen_t addr_length) {
  // A socket of one family cannot be used with the other's addresses, so a mismatch is reported
  // before anything is formatted.
  if (addr->sa_family != discovery->local_addr.ss_family) return ErrorCode::InvalidData;
  // The formatter accepts at most 511 characters, so the text and its terminating zero always fit
  // in this buffer.
  char text[kDiscoveryRequestMax];
  size_t length = 0;
  const ErrorCode err = discovery_format_request(packet, text, &length);
  if (err != ErrorCode::Success) return err;

  // The datagram carries the terminating zero too.
  const ssize_t sent = sendto(discovery->socket, text, length + 1, MSG_NOSIGNAL, addr, addr_length);
  // A datagram is sent whole or not at all, so there is no partial count to handle.
  if (sent < 0) {
    log_printf(discovery->log, kLogError, "Discovery failed to send: %s", strerror(errno));
    return ErrorCode::Network;
  }
  return ErrorCode::Success;
}

ErrorCode discovery_parse_response(DiscoveryHost* host, char* buf, size_t length, const sockaddr* sender,
                                   char* addr_buf, size_t addr_buf_size) {
  // Clearing first means a key that the answer lacks stays null, the request port stays 0 and the
  // state stays Unknown, even when parsing fails.
  std::memset(host, 0, sizeof *host);
  HttpResponse response;
  const ErrorCode err = http_response_parse(&response, buf, length);
  if (err != ErrorCode::Success) return err;

  // Only 200 and 620 have a meaning here. Any other code still counts as a valid answer, so the
  // caller must look at the state and not just at the returned Success.
  host->state = response.code == 200   ? DiscoveryHostState::Ready
                : response.code == 620 ? DiscoveryHostState::Standby
                                       : DiscoveryHostState::Unknown;

  // The list runs from the last line to the first, so the first occurrence of a key is the one
  // that stays.
  for (const HttpHeader* header = response.headers; header != nullptr; header = header->next) {
    // A repeated key overwrites the earlier assignment. With host-name A on one line and host-name
    // B on a later one, the loop sees B first and ends with A. Keys must match exactly, including
    // case, and unknown ones are ignored.
    const char* key = header->key;
    const char* value = header->value;
    if (strcmp(key, "host-id") == 0) {
      host->host_id = value;
    } else if (strcmp(key, "host-name") == 0) {
      host->host_name = value;
    } else if (strcmp(key, "host-type") == 0) {
      host->host_type = value;
    } else if (strcmp(key, "host-request-port") == 0) {
      // Base 0 accepts decimal as well as a 0x prefix, so 997 and 0x3e5 give the same port. Text
      // without a number gives 0, the same as a missing header.
      host->host_request_port = static_cast<uint16_t>(strtoul(value, nullptr, 0));
    } else if (strcmp(key, "device-discovery-protocol-version") == 0) {
      host->device_discovery_protocol_version = value;
    } else if (strcmp(key, "system-version") == 0) {
      host->system_version = value;
    } else if (strcmp(key, "running-app-name") == 0) {
      host->running_app_name = value;
    } else if (strcmp(key, "running-app-titleid") == 0) {
      host->running_app_titleid = value;
    }
  }
  // The header list is finished with at this point. The texts kept in host lie in buf, so buf must
  // outlive host.
  http_response_fini(&response);

  const void* source = nullptr;
  if (sender->sa_family == AF_INET) {
    source = &reinterpret_cast<const sockaddr_in*>(sender)->sin_addr;
  } else if (sender->sa_family == AF_INET6) {
    source = &reinterpret_cast<const sockaddr_in6*>(sender)->sin6_addr;
  }
  // An unsupported sender family or an address buffer that is too small leaves host_addr null, yet
  // the call still succeeds, so callers must check it before use.
  if (source != nullptr &&
      inet_ntop(sender->sa_family, source, addr_buf, static_cast<socklen_t>(addr_buf_size))) {
    host->host_addr = addr_buf;
  }
  return ErrorCode::Success;
}

bool discovery_host_is_ps5(const DiscoveryHost* host) {
  // A console that sent no version is reported as not being a PS5.
  return host->device_discovery_protocol_version != nullptr &&
         strcmp(host->device_discovery_protocol_version, kDiscoveryProtocolVersionPs5) == 0;
}

}  // namespace core
