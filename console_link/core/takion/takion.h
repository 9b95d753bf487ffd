// One Takion connection: a UDP association with the console (the stream on port 9296, the network
// probe on 9297). takion_connect opens or adopts the socket and starts the takion thread, which
// runs the handshake INIT, INIT_ACK, COOKIE, COOKIE_ACK and then receives and dispatches every
// datagram (takion_receive.h) until it is stopped or a receive fails. Everything the connection
// reports reaches its owner as a TakionEvent on that thread. The send operations are in
// takion_send.h.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"
#include "console_link/core/base/mutex.h"
#include "console_link/core/base/stop_pipe.h"
#include "console_link/core/base/thread.h"
#include "console_link/core/takion/gkcrypt.h"
#include "console_link/core/takion/key_state.h"
#include "console_link/core/takion/reorder_queue.h"
#include "console_link/core/takion/takion_av_packet.h"
#include "console_link/core/takion/takion_send_buffer.h"

namespace core {

// Each wait of the handshake for the console's answer.
inline constexpr uint64_t kTakionHandshakeTimeoutMs = 5000;
inline constexpr int kTakionHandshakeAttempts = 3;
// Receive buffers hold one datagram of up to this size; longer ones arrive cut.
inline constexpr size_t kTakionRecvBufferSize = 1500;
// The longest a video packet waits for a missing one before it.
inline constexpr uint64_t kTakionAvReorderTimeoutUs = 8000;
// AV packets held back while the remote cipher is still missing.
inline constexpr size_t kTakionPostponeCapacity = 32;

// Stream flags.
inline constexpr uint32_t kTakionStreamFlagNoAudio = 1;  // drop audio that is not haptics
inline constexpr uint32_t kTakionStreamFlagNoVideo = 2;

enum class TakionEventType : int32_t {
  Connected = 0,   // the handshake completed
  Disconnect = 1,  // the thread ends (handshake failed, receive error or stop)
  Data = 2,        // one complete DATA chunk, in TSN order
  DataAck = 3,     // the console acknowledged one of our DATA chunks
  Av = 4,          // one audio, haptics or video packet; video in packet-index order
};

// Zeroed before each use; pointers are valid only during the callback.
struct TakionEvent {
  TakionEventType type;
  struct {
    uint32_t data_type;
    uint8_t* buf;
    size_t buf_size;
  } data;
  struct {
    uint32_t seq_num;
  } data_ack;
  TakionAvPacket* av;
};

// Runs on the takion thread.
using TakionCallback = void (*)(TakionEvent* event, void* user);

using TakionAvParser = ErrorCode (*)(TakionAvPacket* packet, KeyState* key_state, const uint8_t* buf,
                                     size_t buf_size);

struct TakionConnectInfo {
  const Log* log;
  const sockaddr* sa;  // the console's address with its port; unused with a handed-over socket
  uint32_t sa_len;
  bool ip_dontfrag;
  TakionCallback cb;
  void* cb_user;
  uint32_t stream_flags;
  bool enable_crypt;         // cipher instances come later: AV packets wait for the remote one
  uint8_t protocol_version;  // 7, 9 or 12
  bool close_socket;         // the connection owns the socket and closes it
  uint64_t handshake_timeout_ms = kTakionHandshakeTimeoutMs;
  uint64_t send_buffer_resend_ms = kTakionSendBufferResendMs;
  uint64_t send_buffer_check_ms = kTakionSendBufferCheckMs;
};

struct TakionPostponedPacket {
  uint8_t* buf;  // owned (malloc)
  size_t buf_size;
};

struct Takion {
  const Log* log;
  uint8_t version;
  uint32_t stream_flags;
  bool enable_crypt;

  // AV packets held while enable_crypt is set and gkcrypt_remote is null; takion thread only.
  TakionPostponedPacket* postponed_packets;
  size_t postponed_packets_size;
  size_t postponed_packets_count;

  // The owner installs the cipher instances (index 2 local, 3 remote) once its key exchange has
  // made them; it keeps ownership. key_pos_local is guarded by the recursive gkcrypt_local_mutex,
  // which also serialises every use of gkcrypt_local.
  std::atomic<GKCrypt*> gkcrypt_local;
  uint64_t key_pos_local;
  Mutex gkcrypt_local_mutex;
  std::atomic<GKCrypt*> gkcrypt_remote;

  // Receive state, takion thread only.
  ReorderQueue data_queue;  // 32-bit TSNs
  bool data_queue_created;
  ReorderQueue av_queue;  // 16-bit video packet indices
  bool av_queue_created;
  uint64_t av_reorder_timer_us;  // start of the current wait for a missing packet, 0 for none
  uint16_t av_reorder_noted_begin;
  bool remote_crypt_seen;  // gkcrypt_remote was set at the receive loop's last look
  KeyState key_state;      // received key positions
  TakionAvParser av_parser;

  // Pushes go into the send buffer only while it is enabled (connected state).
  TakionSendBuffer send_buffer;
  bool send_buffer_enabled;
  Mutex send_buffer_mutex;  // guards send_buffer_enabled

  TakionCallback cb;
  void* cb_user;

  int sock;
  Thread thread;
  StopPipe stop_pipe;
  uint32_t tag_local;
  std::atomic<uint32_t> tag_remote;  // 0 until the INIT_ACK
  bool close_socket;

  uint32_t seq_num_local;  // the next TSN we send
  Mutex seq_num_local_mutex;
  uint32_t a_rwnd;

  uint64_t handshake_timeout_ms;
  uint64_t send_buffer_resend_ms;
  uint64_t send_buffer_check_ms;
};

// The AV header parser of a protocol version (7, 9 or 12); null for any other.
TakionAvParser takion_av_parser(uint8_t version);

// Prepares the record, opens a UDP socket connected to the console (or adopts the handed-over
// one, after draining what waits on it for at most a second) and starts the takion thread.
// Success once the thread runs; the handshake's outcome arrives as a Connected or Disconnect
// event. InvalidData (11) for an unknown protocol version, Unknown (1) when the stop pipe cannot
// be made, Network (6) for the socket, its options or its connect, Thread (3), or the drain's
// code. On failure nothing stays open; a handed-over socket is closed only when close_socket is
// set.
ErrorCode takion_connect(Takion* takion, const TakionConnectInfo* info, const int* handed_over_sock);

// Stops the thread, joins it and releases the record; closes the socket when close_socket is set.
// Valid once after a successful takion_connect, also when the handshake failed. The owner frees
// the GKCrypt instances.
void takion_close(Takion* takion);

// Waits up to timeout_ms (kWaitForever: no limit) for one datagram and reads it into buf;
// *buf_size is its capacity in and the datagram's length out. Canceled (14) and Timeout (15)
// come from the wait; Network (6) when the read fails or reads nothing.
ErrorCode takion_recv(Takion* takion, uint8_t* buf, size_t* buf_size, uint64_t timeout_ms);

}  // namespace core
