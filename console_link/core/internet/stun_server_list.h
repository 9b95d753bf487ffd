// The STUN server lists of the internet path: one of IPv4 servers ("host:port" lines) and one of
// IPv6 servers ("[address]:port" lines), downloaded over HTTPS from the addresses in the STUN
// setting (stun.h) into the hole-punching session, at most 10 of each.
#pragma once

#include <cstddef>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"
#include "console_link/core/internet/holepunch_session.h"

namespace core {

// Longest IPv4 line kept, and longest IPv6 line after its "[".
inline constexpr size_t kStunListLineMax = 258;
inline constexpr size_t kStunListIpv6RestMax = 46;

// Downloads both lists into the session, starting from empty ones: Success when both were read;
// 21 for an HTTP error status, 6 for another transfer failure, 4 without an easy handle, 11 for
// a line without host or port (the entries before it are kept). The IPv6 list is fetched only
// after the IPv4 list was read whole.
ErrorCode get_stun_servers(HolepunchSession* session);

// Parses one list's body into entries (appended from *count on, up to kStunServerSlots; hosts
// are heap copies the caller frees). All `size` bytes are read: a NUL byte ends neither the body
// nor a line. Lines that are too long or malformed are skipped with a warning; a line without
// host or port (a host holding a NUL byte counts as none) stops the parse with InvalidData, so
// every entry kept has a host.
ErrorCode stun_parse_server_list(const Log* log, bool ipv6, const char* body, size_t size,
                                 StunServer* entries, size_t* count);

}  // namespace core
