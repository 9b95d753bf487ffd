// The stream connection of a session: the Takion connection on the console's port 9296 that
// carries the stream. Its run opens the Takion, exchanges keys (BIG out, BANG in), takes the
// stream info, starts the receivers, congestion control and the feedback sender, reports the
// stream as connected and sends a heartbeat every second until it is stopped or the console goes
// away. Its Takion callback decrypts the console's AV packets and routes them to the receivers,
// and turns the console's messages, rumble, pad-info and trigger-effect packets into session
// events.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/cond.h"
#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"
#include "console_link/core/base/mutex.h"
#include "console_link/core/stream/audio_receiver.h"
#include "console_link/core/stream/feedback_sender.h"
#include "console_link/core/stream/stream_message.h"
#include "console_link/core/stream/stream_session_view.h"
#include "console_link/core/stream/video_receiver.h"
#include "console_link/core/takion/congestion_control.h"
#include "console_link/core/takion/gkcrypt.h"
#include "console_link/core/takion/packet_stats.h"
#include "console_link/core/takion/takion.h"

namespace core {

// Key-stream ring of each GKCrypt: 512 chunks of 4096 bytes.
inline constexpr size_t kStreamConnectionGKCryptChunks = 512;
// Takion channels of the stream's protobuf messages.
inline constexpr uint16_t kStreamConnectionMessageChannel = 1;  // BIG, HEARTBEAT, DISCONNECT, ...
inline constexpr uint16_t kStreamConnectionVideoChannel = 2;    // CORRUPT_FRAME, IDR_REQUEST
inline constexpr uint16_t kStreamConnectionStreamInfoAckChannel = 9;
inline constexpr uint16_t kStreamConnectionPort = 9296;
// Each wait for the Takion handshake, BANG and STREAM_INFO.
inline constexpr uint64_t kStreamConnectionExpectTimeoutMs = 5000;
inline constexpr uint64_t kStreamConnectionHeartbeatIntervalMs = 1000;
// Room for the console's disconnect reason (255 bytes and a NUL).
inline constexpr size_t kStreamConnectionReasonSize = 256;

// Takion data types handled here.
inline constexpr uint32_t kStreamDataTypeProtobuf = 0;
inline constexpr uint32_t kStreamDataTypeRumble = 7;
inline constexpr uint32_t kStreamDataTypePadInfo = 9;
inline constexpr uint32_t kStreamDataTypeTriggerEffects = 11;

enum class StreamConnectionState : int32_t {
  Idle = 0,
  TakionConnect = 1,
  ExpectBang = 2,
  ExpectStreamInfo = 3,
};

struct StreamConnection {
  StreamSessionView session;
  const Log* log;
  Takion takion;
  uint8_t* ecdh_secret;       // 32 bytes (heap), from a handled BANG on
  GKCrypt* gkcrypt_local;     // index 2 (heap), from a handled BANG on; the Takion uses the same
  GKCrypt* gkcrypt_remote;    // index 3
  uint8_t* streaminfo_early;  // a STREAM_INFO that came before the BANG was handled (heap), or null
  size_t streaminfo_early_size;
  PacketStats packet_stats;       // shared by the audio and video receivers and congestion control
  AudioReceiver* audio_receiver;  // the three exist only while the run runs
  VideoReceiver* video_receiver;
  AudioReceiver* haptics_receiver;
  double packet_loss_max;

  // The console's controller feedback; the takion thread's alone.
  uint8_t led_red;
  uint8_t led_green;
  uint8_t led_blue;
  uint8_t player_index;
  uint32_t haptic_intensity;
  uint32_t trigger_intensity;

  FeedbackSender feedback_sender;
  bool feedback_sender_active;  // guarded by feedback_sender_mutex
  Mutex feedback_sender_mutex;
  CongestionControl congestion_control;
  // Whether the Takion is connected, for the sends that any thread may ask for.
  bool takion_open;  // guarded by takion_open_mutex
  Mutex takion_open_mutex;

  Cond state_cond;
  Mutex state_mutex;  // guards everything below
  StreamConnectionState state;
  bool state_finished;       // the awaited step has happened; cleared by every state change
  bool should_stop;          // stream_connection_stop was called
  bool remote_disconnected;  // the console sent DISCONNECT
  // The Takion's thread ended after the handshake phase: the stream cannot go on.
  bool takion_disconnected;
  char* remote_disconnect_reason;  // heap copy of the console's reason, or null
  double measured_bitrate;         // Mbit/s, from the latest CONNECTION_QUALITY
};

ErrorCode stream_connection_init(StreamConnection* connection, const StreamSessionView& session,
                                 double packet_loss_max);
// Releases the key streams, the secret and the disconnect reason as well.
void stream_connection_fini(StreamConnection* connection);

// The whole life of the stream, on the session thread; handed_over_sock is a socket to adopt, or
// null to connect to the session's console on port 9296. 0 after a normal end or a stop right
// after the Takion connected, Canceled (14) after a stop later on, Disconnected (10) after the
// console's DISCONNECT (its reason in remote_disconnect_reason), Network (6) when the Takion
// ended under the running stream, Unknown (1) for protocol failures, Memory (4) when the
// address cannot be copied, else the code of the Takion, congestion control or feedback sender
// that failed to start.
ErrorCode stream_connection_run(StreamConnection* connection, const int* handed_over_sock);

// Asks a running (or starting) run to end; safe from any thread.
ErrorCode stream_connection_stop(StreamConnection* connection);

// The connection's TakionCallback (user: the connection), on the takion thread.
void stream_connection_takion_cb(TakionEvent* event, void* user);

// Sends BIG on channel 1 of the connection's Takion: the encrypted launch specification, our
// ECDH public key and its signature.
ErrorCode stream_connection_send_big(StreamConnection* connection);

// Sends one message on a Takion channel in DATA chunks that fit `mtu`: whole when it fits one,
// else a first piece, middle fragments and a last fragment, which alone carries chunk flags 1.
// The result is that of the last send.
ErrorCode stream_connection_send_split(Takion* takion, uint16_t channel, const uint8_t* buf, size_t size,
                                       uint32_t mtu);

// Handles the console's BANG (called with state_mutex held): derives the secret from the
// console's key and makes the key streams; sets state_finished on success and signals state_cond
// in every case. A BANG once the key streams exist is ignored with a warning.
void stream_connection_handle_bang(StreamConnection* connection, const BangPayload* bang,
                                   const MsgFixedBuffer* ecdh_pub_key, const MsgFixedBuffer* ecdh_sig);

// Makes both key streams from the handshake key and ecdh_secret and installs them in the
// connection and its Takion; 1 (nothing kept) on failure.
int stream_connection_init_crypt(StreamConnection* connection);

// Tells the console that frames first..last (16-bit frame indices) were lost or corrupt
// (CORRUPT_FRAME on channel 2).
ErrorCode stream_connection_send_corrupt_frame(StreamConnection* connection, uint16_t first, uint16_t last);
// Asks the console for an IDR frame (IDR_REQUEST on channel 2).
ErrorCode stream_connection_send_idr_request(StreamConnection* connection);

}  // namespace core
