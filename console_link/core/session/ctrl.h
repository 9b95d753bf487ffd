// The control channel of a session: the console's encrypted command link on TCP 9295. Its thread
// connects with an HTTP-style request whose header values are encrypted with the session's payload
// cipher, then receives framed, encrypted messages (login-PIN requests, session id, heartbeats,
// keyboard and display notices) and sends the client's replies, login PIN, feature requests and
// standby command.
//
// Lock order: the Ctrl mutex, then the session's state mutex. The send lock is taken last, with
// neither of the others required, and held only over one message's counter, encryption and write
// (and over the socket's close), so sends of the control thread and of the session thread never
// share a counter value or a closed descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/mutex.h"
#include "console_link/core/base/stop_pipe.h"
#include "console_link/core/base/thread.h"

namespace core {

struct Session;

inline constexpr uint16_t kCtrlPort = 9295;
// Messages (header included) are at most this long; the receive buffer has room for more.
inline constexpr size_t kCtrlMessageMax = 512;
inline constexpr size_t kCtrlRecvBufSize = 1032;
inline constexpr size_t kCtrlHeaderSize = 8;
// Waits of the connect exchange; tests shorten them on the record after ctrl_init.
inline constexpr uint64_t kCtrlConnectTimeoutMs = 5000;
inline constexpr uint64_t kCtrlResponseTimeoutMs = 5000;
inline constexpr uint64_t kCtrlSendTimeoutMs = 5000;
// Internet path: heartbeat replies follow the console's first heartbeat at this interval; the
// channel gives up after this long without a datagram, retrying receives after the pause.
inline constexpr uint64_t kCtrlHeartbeatReplyIntervalMs = 4950;
inline constexpr uint64_t kCtrlRudpGiveUpMs = 10000;
inline constexpr uint64_t kCtrlRudpRetryPauseMs = 50;

// Message types (frame header, big-endian 16-bit).
enum CtrlMessageType : uint16_t {
  kCtrlMsgDisplayState = 0x0001,
  kCtrlMsgLoginPinRequest = 0x0004,
  kCtrlMsgLogin = 0x0005,
  kCtrlMsgEnableKeyboard = 0x000d,
  kCtrlMsgDualSenseFeatures = 0x0011,
  kCtrlMsgEnableDualSense = 0x0013,
  kCtrlMsgContentBlocked = 0x0016,
  kCtrlMsgKeyboardOn = 0x0020,
  kCtrlMsgKeyboardOpen = 0x0021,
  kCtrlMsgKeyboardCloseRemote = 0x0022,
  kCtrlMsgKeyboardTextChange = 0x0024,
  kCtrlMsgSessionId = 0x0033,
  kCtrlMsgStreamSwitchAck = 0x0034,
  kCtrlMsgToggleMicMute = 0x0036,
  kCtrlMsgGotoBed = 0x0050,
  kCtrlMsgHeartbeatRequest = 0x00fe,
  kCtrlMsgHeartbeatReply = 0x01fe,
  kCtrlMsgFeaturesDone = 0x0910,
  kCtrlMsgLoginPin = 0x8004,
};

struct CtrlQueuedMessage {
  CtrlQueuedMessage* next;
  uint16_t type;
  uint8_t* payload;  // owned, or null
  size_t payload_size;
};

struct Ctrl {
  Session* session;
  Thread thread;

  // Guarded by mutex.
  bool should_stop;
  bool login_pin_pending;
  uint8_t* login_pin;  // owned
  size_t login_pin_size;
  CtrlQueuedMessage* queue;  // sent in order of queuing

  StopPipe stop_pipe;   // cancels the connect, the request's sends and the response wait
  StopPipe notif_pipe;  // wakes the thread; reset before every wait
  Mutex mutex;

  // The control thread's own state.
  bool login_pin_requested;
  bool display_armed;
  bool content_blocked;
  uint8_t recv_buf[kCtrlRecvBufSize];
  size_t recv_buf_size;
  uint64_t heartbeat_last_ms;  // monotonic; 0 until the first heartbeat request

  // Guarded by send_mutex: the descriptor, whether the connect exchange is done (messages are
  // sent only then), and the counter of the next value we encrypt.
  Mutex send_mutex;
  int sock;  // -1 when none
  bool connected;
  uint64_t cipher_local_counter;
  // The counter of the next value we decrypt (control thread only).
  uint64_t cipher_remote_counter;

  uint64_t connect_timeout_ms;
  uint64_t response_timeout_ms;
  uint64_t rudp_give_up_ms;  // internet path: kCtrlRudpGiveUpMs
};

// Creates the mutexes and both pipes and clears the record; a failure releases what was created.
ErrorCode ctrl_init(Ctrl* ctrl, Session* session);
// Closes both pipes (and a socket still open), destroys the mutexes, frees a pending PIN and the
// messages still queued. Only after ctrl_join, or when the thread never ran.
void ctrl_fini(Ctrl* ctrl);

// Starts the control thread ("Core Ctrl"); Thread when it cannot be created.
ErrorCode ctrl_start(Ctrl* ctrl);
// Any thread: asks the thread to end, cancelling whatever it waits for.
void ctrl_stop(Ctrl* ctrl);
ErrorCode ctrl_join(Ctrl* ctrl);

// Any thread: hands a copy of the login PIN to the thread, which sends it as 0x8004 (a PIN still
// pending is replaced). Nothing happens when the copy cannot be allocated.
void ctrl_set_login_pin(Ctrl* ctrl, const uint8_t* pin, size_t pin_size);
// Any thread: queues the standby message 0x0050 and wakes the thread; Memory when it cannot be
// queued.
ErrorCode ctrl_goto_bed(Ctrl* ctrl);

// Encrypts the payload at the next local counter value and sends header and payload.
// InvalidData for a null payload with a size; the send's failure otherwise.
ErrorCode ctrl_message_send(Ctrl* ctrl, uint16_t type, const uint8_t* payload, size_t payload_size);

// The feature requests that follow the session id; the result of the last send (0x0910).
ErrorCode ctrl_enable_features(Ctrl* ctrl);
// Makes a session id of the monotonic seconds and 48 random bytes in Base64 and stores it, unless
// a session id has arrived meanwhile.
ErrorCode ctrl_set_fallback_session_id(Ctrl* ctrl);

}  // namespace core
