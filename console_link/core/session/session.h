// One Remote Play session with one console, from the session request to the end of the stream:
// the record, its input, and the operations the bridge and the session's own modules call.
#pragma once

#include <netdb.h>

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/cond.h"
#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"
#include "console_link/core/base/mutex.h"
#include "console_link/core/base/quit_reason.h"
#include "console_link/core/base/stop_pipe.h"
#include "console_link/core/base/thread.h"
#include "console_link/core/crypto/ecdh.h"
#include "console_link/core/crypto/rpcrypt.h"
#include "console_link/core/session/ctrl.h"
#include "console_link/core/stream/audio_sink.h"
#include "console_link/core/stream/controller_state.h"
#include "console_link/core/stream/session_event.h"
#include "console_link/core/stream/stream_connection.h"
#include "console_link/core/stream/stream_session_view.h"
#include "console_link/core/stream/video_profile.h"
#include "console_link/core/stream/video_sink.h"

namespace core {

struct HolepunchSession;
struct Rudp;
struct Senkusha;

// Bits of the stream flags.
inline constexpr uint32_t kStreamFlagNoAudio = 1u << 0;  // audio packets are dropped (haptics pass)
inline constexpr uint32_t kStreamFlagNoVideo = 1u << 1;  // video packets are dropped; small profile

inline constexpr size_t kSessionKeySize = 16;
inline constexpr size_t kSessionDeviceIdSize = 32;
inline constexpr size_t kSessionHostTextSize = 256;
inline constexpr size_t kSessionIdSize = 80;
inline constexpr size_t kPsnAccountIdSize = 8;

// Waits of the session thread; session_init sets these defaults and tests shorten them.
inline constexpr uint64_t kSessionRequestTimeoutMs = 5000;
inline constexpr uint64_t kSessionCtrlStartupTimeoutMs = 10000;

struct SessionTimeouts {
  uint64_t request_connect_ms;
  uint64_t request_send_ms;
  uint64_t request_response_ms;
  uint64_t ctrl_startup_ms;  // also the wait after a login PIN
  // Called on the network probe after its senkusha_init, so its waits can be changed; may be null.
  void (*senkusha_configure)(Senkusha* senkusha);
  uint64_t psn_regist_ms;  // the PSN registration's wait
  uint64_t switch_ack_ms;  // the wait for the stream switch's acknowledgement
};

// The input of session_init, read only during the call (the holepunch session is taken over).
struct SessionConnectInfo {
  bool ps5;
  const char* host;                     // name or address text; ignored with a holepunch session
  uint8_t regist_key[kSessionKeySize];  // the session request uses the bytes before the first zero
  uint8_t rp_key[kSessionKeySize];
  ConnectVideoProfile video_profile;
  bool video_profile_auto_downgrade;
  bool enable_keyboard;
  bool enable_dualsense;
  uint32_t stream_flags;
  bool auto_regist;
  HolepunchSession* holepunch_session;  // null on the local network
  uint8_t reserved[8];
  uint8_t psn_account_id[kPsnAccountIdSize];
  double packet_loss_max;
  bool request_idr_on_fec_failure;
};

struct Session {
  bool ps5;
  addrinfo* hostaddrinfos;          // owned, from name resolution
  addrinfo* hostaddrinfo_selected;  // the entry the session request connected to
  char hostname[kSessionHostTextSize];
  uint8_t regist_key[kSessionKeySize];
  uint8_t rp_key[kSessionKeySize];
  uint8_t device_id[kSessionDeviceIdSize];

  ConnectVideoProfile connect_video_profile;
  bool video_profile_auto_downgrade;
  uint32_t stream_flags;
  bool enable_keyboard;
  bool enable_dualsense;
  uint8_t psn_account_id[kPsnAccountIdSize];
  bool request_idr_on_fec_failure;

  int32_t target;
  uint8_t nonce[kSessionKeySize];
  RpCrypt rpcrypt;
  Ecdh ecdh;  // made by the session thread around the stream connection's run
  char session_id[kSessionIdSize];
  uint8_t handshake_key[kSessionKeySize];
  uint32_t mtu_in;
  uint32_t mtu_out;
  uint64_t rtt_us;
  bool dont_frag;

  QuitReason quit_reason;
  char* quit_reason_str;  // owned copy of the console's reason, or null

  // Set by the user after session_init and before the session starts.
  SessionEventCallback event_cb;
  void* event_cb_user;
  VideoSink video_sink;
  AudioSink audio_sink;
  AudioSink haptics_sink;
  void* content_blocked_cb_user;
  ContentBlockedCallback content_blocked_cb;

  Thread session_thread;
  Cond state_cond;
  Mutex state_mutex;
  StopPipe stop_pipe;

  // Guarded by state_mutex.
  bool auto_regist;
  bool should_stop;
  bool ctrl_failed;
  bool ctrl_session_id_received;
  bool ctrl_login_pin_requested;
  bool login_pin_entered;
  bool psn_regist_succeeded;
  bool stream_switch_acked;
  uint8_t* login_pin;
  size_t login_pin_size;
  Senkusha* senkusha;       // the network probe while it runs, so session_stop reaches it
  bool data_hole_punching;  // the data connection's hole punching runs: session_stop cancels it

  Ctrl ctrl;
  HolepunchSession* holepunch_session;  // finalised here, its storage is the creator's; null on the LAN
  Rudp* rudp;                           // owned; null on the local network
  const Log* log;
  StreamConnection stream_connection;
  ControllerState controller_state;  // written under stream_connection.feedback_sender_mutex

  SessionTimeouts timeouts;
};

// Sets the session up from `info`: synchronisation, control channel and stream connection,
// host resolution (IPv6 when the host text contains ":", else IPv4), keys, device id, video
// profile. On failure everything created is released and the session must not be finalised:
// ParseAddr when the host cannot be resolved.
ErrorCode session_init(Session* session, const SessionConnectInfo* info, const Log* log);

// Releases everything session_init created; a null session is ignored. Only after the session
// thread has been joined, or when it never ran.
void session_fini(Session* session);

// Starts the session thread ("Core Session"), which runs the session to its end and sends the
// quit event as its last act; Thread when it cannot be created (the caller finalises the session).
ErrorCode session_start(Session* session);
// Any thread, any time: the session thread ends with quit reason 1 at its next check, whatever
// it waits for (the network probe and the stream connection included).
ErrorCode session_stop(Session* session);
// Waits for the session thread's end; Thread when it cannot be joined.
ErrorCode session_join(Session* session);
// Asks the stream connection to send a key-frame request; its result.
ErrorCode session_request_idr(Session* session);
// Queues the control channel's standby message.
ErrorCode session_goto_bed(Session* session);

// The session request on the local network, called by the session thread with the state mutex
// held (released around each blocking step). Success with the nonce stored; VersionMismatch when
// the console rejected our protocol version, with its target in *server_target when one was asked
// for (0 when none could be told); any other failure with the quit reason set.
ErrorCode session_request(Session* session, int32_t* server_target);

// Stores a copy of the login PIN (replacing one not yet used) and wakes the session thread.
ErrorCode session_set_login_pin(Session* session, const uint8_t* pin, size_t pin_size);

// Keeps the newest controller state for the feedback sender.
ErrorCode session_set_controller_state(Session* session, const ControllerState* state);

// Calls the event callback when one is set.
void session_send_event(Session* session, const SessionEvent* event);

// The view of the session that its stream connection and receivers read: the addresses of the
// session's fields and its event callback.
StreamSessionView session_stream_view(Session* session);

// Called by the control channel when the console acknowledged a stream switch.
void session_ack_stream_switch(Session* session);

}  // namespace core
