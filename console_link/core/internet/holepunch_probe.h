// Candidate probing: once the client and the console know each other's candidates, both send
// 88-byte UDP probes to every candidate of the other, so that each NAT on the way opens a mapping
// for the other side. The client selects the first console candidate that answers its request
// and keeps answering the console's probes on the connected socket until they stop.
//
// A packet from an address that is none of the console's candidates is only taken (as a DERIVED
// candidate) when it carries this exchange's two sids and two hashed ids, in either order: any
// other sender could otherwise be selected and receive the session request.
#pragma once

#include <event2/util.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/internet/holepunch_session.h"
#include "console_link/core/internet/session_message.h"

struct event_base;
struct event;

namespace core {

inline constexpr size_t kProbeMessageSize = 88;
inline constexpr size_t kProbeRequestIdSize = 5;
inline constexpr int kProbeMaxResends = 20;
inline constexpr size_t kProbeMaxDerived = 3;

// Shared by check_candidates and its read callback.
struct ProbeLoopState {
  event_base* base;
  event** events;
  size_t num_events;
  size_t events_capacity;
  bool data;     // a socket became readable
  int ready_fd;  // that socket, -1 when none
};

// Probes the console's candidates from the offer's sockets (and, under random allocation, from
// extra sockets) and selects the first that answers. Requests go out again at the end of every
// round of probe_round_ms, whatever arrived during it. On success *out_sock is the connected
// socket (the caller owns it), *out_candidate the console candidate with the client's mapped
// address, and the session's IPv4 and IPv6 sockets are -1. Every failure closes them and all
// extra sockets: 1, 4, 6, 9 (no answer after the last resend), 14 (the session's cancel flag,
// seen within a round), 15, or answer_console_requests'.
ErrorCode check_candidates(HolepunchSession* session, const Candidate* local_candidates,
                           const Candidate* console_candidates, size_t num_console_candidates, int* out_sock,
                           Candidate* out_candidate);

// Answers a received request from the socket to the requester. 0, 11 (the candidate's address
// does not convert), 6 (send failed).
ErrorCode send_probe_response(HolepunchSession* session, const uint8_t* request, int sock,
                              const Candidate* requester, const sockaddr* address, socklen_t address_length);

// The event loop's read callback: records the descriptor and ends the loop at once.
void check_candidates_read_cb(evutil_socket_t fd, short events, void* state);

// Answers the console's requests on the connected socket until a quiet period passes. 0 after
// at least one answered request, 15 when none came, 14 when the socket stop pipe fired, 1, 6, 11.
ErrorCode answer_console_requests(HolepunchSession* session, int sock, const Candidate* candidate);

}  // namespace core
