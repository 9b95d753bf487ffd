// Console discovery and wake-up on the local network: one UDP socket bound from local port 9303
// upward, the "SRCH" and "WAKEUP" requests to a console's discovery port (9302 on a PS5, 987 on a
// PS4), a thread that parses every answer into a DiscoveryHost, and a one-shot wake-up by address.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"
#include "console_link/core/base/stop_pipe.h"
#include "console_link/core/base/thread.h"

namespace core {

inline constexpr uint16_t kDiscoveryPortPs5 = 9302;
inline constexpr uint16_t kDiscoveryPortPs4 = 987;
inline constexpr uint16_t kDiscoveryLocalPortFirst = 9303;
inline constexpr uint16_t kDiscoveryLocalPortLast = 9319;
inline constexpr const char* kDiscoveryProtocolVersionPs5 = "00030010";
inline constexpr const char* kDiscoveryProtocolVersionPs4 = "00020020";
// Requests are formatted into this many bytes; the text must be shorter.
inline constexpr size_t kDiscoveryRequestMax = 512;

struct Discovery {
  const Log* log;               // not owned
  int socket;                   // -1 when closed
  sockaddr_storage local_addr;  // its family is the socket's family
};

enum class DiscoveryCmd : int32_t { Search = 0, Wakeup = 1 };

struct DiscoveryPacket {
  DiscoveryCmd cmd;
  const char* protocol_version;  // kDiscoveryProtocolVersionPs5 or ...Ps4
  uint64_t user_credential;      // wake-up only
};

enum class DiscoveryHostState : int32_t { Unknown = 0, Ready = 1, Standby = 2 };

// One parsed answer. The texts point into the discovery thread's buffers and are null when the
// answer did not carry the key; valid only during the DiscoveryCallback.
struct DiscoveryHost {
  DiscoveryHostState state;
  uint16_t host_request_port;
  const char* host_addr;
  const char* system_version;
  const char* device_discovery_protocol_version;
  const char* host_name;
  const char* host_type;
  const char* host_id;
  const char* running_app_titleid;
  const char* running_app_name;
};

using DiscoveryCallback = void (*)(const DiscoveryHost* host, void* user);

struct DiscoveryThread {
  Discovery* discovery;
  Thread thread;
  StopPipe stop_pipe;
  DiscoveryCallback cb;
  void* cb_user;
};

// Opens a UDP socket of the family (AF_INET or AF_INET6; InvalidData for any other, nothing
// opened) bound to the first free local port of 9303..9319, else to a port of the system's
// choice. Network when the socket cannot be created or bound.
ErrorCode discovery_init(Discovery* discovery, const Log* log, sa_family_t family);

// Closes the socket if open. The discovery thread must have been stopped.
void discovery_fini(Discovery* discovery);

// Formats the request text of the packet into out (kDiscoveryRequestMax bytes) and stores its
// length without the terminating zero. Unknown without a protocol version or for an unknown
// command, BufTooSmall when the text would not be shorter than kDiscoveryRequestMax.
ErrorCode discovery_format_request(const DiscoveryPacket* packet, char* out, size_t* text_length);

// Sends one request (its text and the terminating zero) to the destination. InvalidData when the
// destination's family is not the socket's, Unknown/BufTooSmall as discovery_format_request,
// Network when the send fails.
ErrorCode discovery_send(Discovery* discovery, const DiscoveryPacket* packet, const sockaddr* addr,
                         socklen_t addr_length);

// Parses one answer text (NUL-terminated, parsed in place) from the sender into *host. The texts
// of *host point into buf and into addr_buf (the sender as text, addr_buf_size bytes).
// InvalidData when the text is not an HTTP answer.
ErrorCode discovery_parse_response(DiscoveryHost* host, char* buf, size_t length, const sockaddr* sender,
                                   char* addr_buf, size_t addr_buf_size);

// True when the console announced the PS5 discovery protocol version.
bool discovery_host_is_ps5(const DiscoveryHost* host);

// Starts the "Core Discovery" thread, which hands every answer on the discovery's socket to cb.
ErrorCode discovery_thread_start(DiscoveryThread* thread, Discovery* discovery, DiscoveryCallback cb,
                                 void* cb_user);

// Stops and joins the thread; the socket stays open.
ErrorCode discovery_thread_stop(DiscoveryThread* thread);

// Wakes the console at host (an address text; IPv6 when it contains ':') with the user's
// credential: a WAKEUP to port 9302 (ps5) or 987, sent through discovery or, when it is null,
// through a temporary one.
ErrorCode discovery_wakeup(const Log* log, Discovery* discovery, const char* host, uint64_t user_credential,
                           bool ps5);

}  // namespace core
