// The session thread's steps on the internet path (a holepunch session is set): the reliable-UDP
// transport on the hole-punched control socket, the automatic registration over PSN that gives
// the session its keys, the session request's exchange over the transport, and the switch to the
// stream connection, and the data connection's hole punching between them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"

namespace core {

struct Session;
struct RegistEvent;

inline constexpr uint64_t kSessionPsnRegistTimeoutMs = 10'000;
inline constexpr uint64_t kSessionSwitchAckTimeoutMs = 5'000;
inline constexpr uint64_t kSessionDataHoleStartupMs = 5'000;

// Creates the transport on the holepunch session's control socket (taking it over) and registers
// over PSN, waiting up to regist_timeout_ms for the outcome. Called by the session thread with the
// state mutex held; released while it waits and while the registration is finished. False when
// the thread must end: a stop (quit reason 1 unless the registration set one) or a registration
// that failed (quit reason 13).
bool session_internet_start(Session* session, uint64_t regist_timeout_ms);

// The RegistEventCallback of that registration: a success copies the console's keys into the
// session and reports them (event 3 when the session only registers, event 4 with the nickname
// for a PS4); a failure or cancellation ends the session with quit reason 13.
void session_on_psn_regist_event(const RegistEvent* event, void* user);

// The session request's first step on the internet path: Init and Cookie. *counter becomes the
// message counter of the request.
ErrorCode session_request_rudp_start(Session* session, uint16_t* counter);

// Sends the session request over the transport and receives its answer's header into buf, then
// closes the exchange with Ack -> Finish (whose failure only warns). The answer's failure as
// http_recv_http_header_rudp reports it.
ErrorCode session_request_rudp_exchange(Session* session, uint16_t* counter, const char* request,
                                        size_t request_size, char* buf, size_t buf_size, size_t* header_size,
                                        size_t* received_size);

// The data connection: a new offer, then the hole punching with the data-hole events around it
// (type 2, finished 0 then 1). Called with the state mutex held, released while it punches; a
// session_stop meanwhile cancels the punching's waits. On success *data_sock is the data socket,
// taken over from the holepunch session (the caller closes it unless the stream connection took
// it over). False when the thread must end; quit reason 1 when it was stopped.
bool session_punch_data_hole(Session* session, int* data_sock);

// Sends the switch-to-stream-connection message and waits up to timeout_ms for the console's
// acknowledgement. Called with the state mutex held. False when the thread must end (quit reason
// 1 after a stop).
bool session_switch_to_stream_connection(Session* session, uint64_t timeout_ms);

}  // namespace core
