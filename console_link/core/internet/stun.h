// STUN client of the internet path: the external address and port of the offer's UDP socket as
// public STUN servers see it (RFC 5389 Binding requests), and how the NAT allocates external
// ports (the increment from one destination to the next, and whether it looks random).
//
// Servers come from the hole-punching session's two downloaded lists (stun_server_list.h) and
// from a built-in table. The table, the lists' addresses and the waits are a process-wide
// setting: tests and the demo point them at servers of their own, so nothing public is ever
// resolved or contacted there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "console_link/core/base/log.h"
#include "console_link/core/internet/holepunch_session.h"

namespace core {

inline constexpr size_t kStunAddrSize = 46;
inline constexpr size_t kStunTransactionIdSize = 12;
inline constexpr size_t kStunResponseMaxSize = 256;
inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr uint32_t kStunResponseTimeoutMs = 5000;
inline constexpr uint32_t kStunListTimeoutMs = 10000;

struct StunHost {
  std::string host;  // a name or an address literal
  uint16_t port;
};

struct StunSettings {
  // The built-in table: entry 0 always stays first, the others are reordered by each shuffle.
  std::vector<StunHost> builtin_servers;
  std::string ipv4_list_url;  // one "host:port" line per server
  std::string ipv6_list_url;  // one "[address]:port" line per server
  std::string list_ca_file;   // CA file for the lists' service; empty: the system's store
  uint32_t response_timeout_ms;
  uint32_t list_timeout_ms;
};

// The public servers and list service, 5 s per server and 10 s per list.
StunSettings stun_default_settings();
// Replaces the process-wide setting (the table starts again in the given order).
void stun_set_settings(const StunSettings& settings);
StunSettings stun_settings();

// Shuffles the built-in table in place (entry 0 stays first) and returns a copy in the new
// order, under a lock of the table's own; callers walk the copy without holding any lock.
std::vector<StunHost> stun_builtin_servers_shuffled();

// One Binding exchange with one server over the caller's unconnected UDP socket: the mapped
// address (dotted or colon notation) and port. False when the server cannot be resolved, stays
// silent or answers with anything malformed. A failed send or time-out setting closes the socket
// and sets *sock to -1; the receive time-out stays set on success and failure alike.
bool stun_get_external_address(const Log* log, const StunServer* server, char address[kStunAddrSize],
                               uint16_t* port, int* sock);

// Checks one received datagram against the request's transaction id and decodes the first
// XOR-MAPPED-ADDRESS or MAPPED-ADDRESS. Never reads outside data[0, size).
bool stun_parse_binding_response(const Log* log, const uint8_t* data, size_t size,
                                 const uint8_t transaction_id[kStunTransactionIdSize],
                                 char address[kStunAddrSize], uint16_t* port);

// Collects up to four answers, from the given servers in order and then from the shuffled
// built-in table, and evaluates them: the address and port to announce, the allocation increment
// and (set only, never cleared) the random-allocation flag. False, with the outputs untouched,
// only when no server answered.
bool stun_port_allocation_test(const Log* log, char address[kStunAddrSize], uint16_t* port,
                               int32_t* increment, bool* random_allocation, const StunServer* servers,
                               size_t server_count, int* sock);

// The connection offer's entry: the external address and port of the IPv4 socket. The first
// time (allocation increment -1) it downloads the server lists and measures the increment into
// the session; afterwards the first server that answers wins.
bool get_client_addr_remote_stun(HolepunchSession* session, char address[kStunAddrSize], uint16_t* port,
                                 int* sock);

}  // namespace core
