// The reliable-UDP transport of the internet path: the session request, the registration and the
// control channel reach the console through one connected UDP socket of the hole-punched control
// connection instead of TCP port 9295.
//
// A datagram is a run of messages, each behind an 8-byte header: the size word (big-endian; bits
// 11..0 the message length with its header, bits 15..12 flags, 0xC in everything we send), the
// bytes 24 4F 24 4F, and the 16-bit type whose high byte is the subtype. The data of every message
// we send begins with our 16-bit counter; the peer acknowledges a message with that counter + 1.
// Ctrl Messages wait in the send buffer (rudp_send_buffer.h) until acknowledged; handshakes use
// rudp_send_recv, which retries by itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"
#include "console_link/core/base/mutex.h"
#include "console_link/core/base/stop_pipe.h"
#include "console_link/core/internet/rudp_send_buffer.h"

namespace core {

enum class RudpPacketType : uint16_t {
  InitRequest = 0x8030,
  InitResponse = 0xD000,
  CookieRequest = 0x9030,
  CookieResponse = 0xA030,
  SessionMessage = 0x2030,
  TakionSwitchAck = 0x242E,
  Ack = 0x2430,
  CtrlMessage = 0x0230,
  Unknown = 0x022F,
  Finish = 0xC000,
};

inline constexpr size_t kRudpHeaderSize = 8;
// The size word's 12 bits: the longest message, header included.
inline constexpr size_t kRudpMaxMessageSize = 0xFFF;
inline constexpr size_t kRudpInitBlockSize = 14;
// What replies are read into.
inline constexpr size_t kRudpRecvBufferSize = 1500;
// The Init Response's data from this byte on is the cookie.
inline constexpr size_t kRudpCookieOffset = 8;
// Attempts of every handshake step (init, cookie, request, finish).
inline constexpr uint64_t kRudpHandshakeTries = 3;
// How long rudp_recv waits for a datagram.
inline constexpr uint64_t kRudpRecvTimeoutMs = 1000;

struct Rudp {
  uint16_t local_counter;  // the value the next numbered message carries
  uint32_t connection_tag;
  Mutex counter_mutex;  // guards local_counter
  StopPipe stop_pipe;   // rudp_recv's waits; nothing signals it, they end by time-out
  int socket;           // connected UDP socket, owned; -1 none
  const Log* log;
  RudpSendBuffer send_buffer;
  uint64_t recv_timeout_ms;  // kRudpRecvTimeoutMs unless a test shortens it
};

// One parsed message. The caller owns the top record; its data and sub-messages belong to it and
// are released by rudp_message_free.
struct RudpMessage {
  uint8_t subtype;  // header byte 6
  uint16_t type;    // header bytes 6-7
  uint16_t size;    // the size word as received, flags included
  uint8_t* data;    // own copy, or null
  size_t data_size;
  uint16_t remote_counter;    // first two data bytes + 1; 0 with less than 2 data bytes
  RudpMessage* sub_message;   // the next message of the datagram, or null
  uint16_t sub_message_size;  // bytes of the datagram from the sub-message's header to the end
};

// Takes over the connected UDP socket *socket (the field is set to -1, so its former holder does
// not close it too) and starts the send buffer. Null on failure, with the socket left where it
// was, open.
Rudp* rudp_init(int* socket, const Log* log);

// Stops the send buffer, closes the socket, frees the record; the counter mutex's destruction
// result. A null Rudp is ignored.
ErrorCode rudp_fini(Rudp* rudp);

// Each builds and sends one datagram. Numbered messages take the next counter value; an Ack
// carries the current one. Ctrl Messages (and the switch) go to the send buffer after a
// successful send, and the send buffer's refusal (5 or 11) is returned. A message longer than
// the size word allows is refused with InvalidData before a counter value is taken.
ErrorCode rudp_send_init_message(Rudp* rudp);
ErrorCode rudp_send_cookie_message(Rudp* rudp, const uint8_t* cookie, size_t cookie_size);
ErrorCode rudp_send_session_message(Rudp* rudp, uint16_t remote_counter, const uint8_t* payload,
                                    size_t payload_size);
ErrorCode rudp_send_ack_message(Rudp* rudp, uint16_t remote_counter);
ErrorCode rudp_send_ctrl_message(Rudp* rudp, const uint8_t* payload, size_t payload_size);
ErrorCode rudp_send_switch_to_stream_connection_message(Rudp* rudp);

// Sends a prepared datagram whole. Disconnected without a socket, Network when the send fails.
ErrorCode rudp_send_raw(Rudp* rudp, const uint8_t* datagram, size_t size);

// Waits up to recv_timeout_ms on the Rudp's own stop pipe, then receives and parses one datagram
// of at most buffer_size bytes. Canceled, Timeout, Network (failed receive, under 8 bytes).
ErrorCode rudp_recv(Rudp* rudp, size_t buffer_size, RudpMessage* message);

// Waits until the socket is readable, ending early on the caller's stop pipe. Success, Canceled,
// Timeout; Unknown (logged) when the wait fails.
ErrorCode rudp_select(Rudp* rudp, StopPipe* stop_pipe, uint64_t timeout_ms);

// Receives and parses one datagram without a wait of its own (after rudp_select).
ErrorCode rudp_recv_only(Rudp* rudp, size_t buffer_size, RudpMessage* message);

// Parses a datagram of at least 8 bytes into a chain of messages. InvalidData under 8 bytes;
// Memory when a copy fails (what was parsed stays attached for rudp_message_free).
ErrorCode rudp_message_parse(const uint8_t* datagram, size_t size, RudpMessage* message);

// The request/reply primitive of the handshakes: sends the request of send_type (Init, Cookie with
// data, Session Message with remote_counter and data, Ack with remote_counter) and waits for a
// message of recv_type (InitResponse, CookieResponse, CtrlMessage, Finish) with at least
// min_data_size data bytes, sending afresh after each time-out or wrong reply, at most `tries`
// times. On success *message holds the matching message and those after it in its datagram.
// InvalidResponse when the tries ran out; InvalidData for an unsupported type; a failed wait's
// code (Canceled, Network, Memory) at once.
ErrorCode rudp_send_recv(Rudp* rudp, RudpMessage* message, const uint8_t* data, size_t data_size,
                         uint16_t remote_counter, RudpPacketType send_type, RudpPacketType recv_type,
                         size_t min_data_size, uint64_t tries);

// The connection exchange each user (session request, control connect, registration) starts
// with: Init -> Init Response, then Cookie (the Init Response's data from byte 8) -> Cookie
// Response, 3 tries each. On success *remote_counter is the Cookie Response's counter; on
// failure *failed_step says which step failed.
enum class RudpHandshakeStep { Init, Cookie };
ErrorCode rudp_handshake(Rudp* rudp, uint16_t* remote_counter, RudpHandshakeStep* failed_step);

// Closes an exchange: Ack of remote_counter -> Finish, 3 tries.
ErrorCode rudp_finish(Rudp* rudp, uint16_t remote_counter);

// Hands an acknowledgement from the console to the send buffer.
void rudp_ack_packet(Rudp* rudp, uint16_t ack_counter);

// Frees the data and every sub-message; the top record stays with the caller.
void rudp_message_free(RudpMessage* message);

// Logs every message of the chain at info level, data as a hex dump without a regist key.
void rudp_print_message(const Rudp* rudp, const RudpMessage* message);

// Logs "Message Type: <name>" (or "Unknown Message Type: %04x") at info level.
void rudp_print_message_type(const Rudp* rudp, uint16_t type);

// The name of a known type ("Init Request" ...), null for any other value.
const char* rudp_packet_type_name(uint16_t type);

}  // namespace core
