// The console's resolved address with the port of one of its services.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>

namespace core {

// A malloc'd copy of ai's address with `port` set when the family is IPv4 or IPv6 (other
// families are copied as they are); *len gets its length. Null when the copy cannot be allocated.
sockaddr* console_address_with_port(const addrinfo* ai, uint16_t port, socklen_t* len);

}  // namespace core
