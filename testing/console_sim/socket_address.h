// Numeric socket addresses of the simulator: text to sockaddr and back, IPv4 or IPv6.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace sim {

// "127.0.0.5" or "::1" with a port; false for anything that is not a numeric address.
bool parseNumericAddress(const std::string& text, uint16_t port, sockaddr_storage* out, socklen_t* outLength);

// The numeric text and port of an IPv4 or IPv6 address; empty text and port 0 for other families.
void numericAddress(const sockaddr_storage& address, std::string* text, uint16_t* port);

// A non-blocking socket of `type` (SOCK_DGRAM or SOCK_STREAM) bound to address:port; a stream
// socket gets SO_REUSEADDR first, so a port left in TIME_WAIT by an earlier test binds again.
// Throws std::system_error naming the address when it cannot be made or bound.
int bindSocket(const std::string& address, uint16_t port, int type);

}  // namespace sim
