/*
 * Drives one streaming session from the Takion connect to its close, as phases shared by two
 * sides: stream_connection_run sets a phase and sleeps on state_cond, while the Takion callback
 * handles the messages that arrive in that phase and wakes it. The order is connect, BIG out, BANG
 * in (which yields the key streams), STREAM_INFO in, then heartbeats until a stop, a disconnect or
 * a lost Takion. state_mutex guards the phase and its flags; the run gives it up while it waits,
 * reports Connected or tears down. AV and controller-feedback packets are handled without that
 * lock.
 */
#include "console_link/core/stream/stream_connection.h"

#include <cstdlib>
#include <cstring>

#include "console_link/core/base/base64.h"
#include "console_link/core/base/byte_order.h"
#include "console_link/core/base/console_address.h"
#include "console_link/core/crypto/ecdh.h"
#include "console_link/core/stream/audio_header.h"
#include "console_link/core/stream/frame_processor.h"
#include "console_link/core/stream/launch_spec.h"
#include "console_link/core/stream/session_event.h"
#include "console_link/core/takion/takion_send.h"

namespace core {
namespace {

// Sizes both the base64 text of the launch specification and the whole encoded BIG. 1024 encrypted
// bytes give 1368 characters plus a NUL, so the text fits with room left for the other fields.
constexpr size_t kBigBufferSize = 2048;
// Used in both directions: for our public key in BIG and for the console's in BANG.
constexpr size_t kEcdhKeyBufferSize = 128;
// What a DATA chunk adds to its payload, and the room kept below the MTU for the rest of the
// datagram: a first piece carries M - 76 bytes, a continuation fragment (no data-type byte) one
// more.
constexpr size_t kFirstPieceOverhead = 76;
// Goes with a message that fits one chunk and with the last piece of a split one; the pieces
// before it carry 0.
constexpr uint8_t kChunkFlagsWhole = 1;
// Room for every message the connection sends apart from BIG.
constexpr size_t kSmallMessageSize = 64;
constexpr uint32_t kControllerTypeDualSense = 6;
constexpr uint32_t kControllerTypeDualShock = 2;
constexpr uint8_t kProtocolVersionPs5 = 12;
constexpr uint8_t kProtocolVersionPs4 = 9;
// Has to stay equal to kPs5TargetMin in launch_spec.cpp, since the two pick the protocol version
// and the JSON members for the same target.
constexpr int32_t kTargetPs5Min = 1000000;

constexpr size_t kRumbleSizeMin = 3;
// Five leading bytes and two groups of ten: 5 + 2 * 10 = 25.
constexpr size_t kTriggerEffectsSizeMin = 25;
constexpr size_t kTriggerEffectsGroupSize = 10;
constexpr size_t kPadInfoSizeShort = 17;
constexpr size_t kPadInfoSizeLong = 25;

// Byte offsets of the pad-info fields in its two layouts.
struct PadInfoLayout {
  size_t player_index;
  size_t led;  // red, green, blue
  size_t motion_reset;
  size_t haptic_intensity;
  size_t trigger_intensity;
};
// The long layout is the short one moved up by 8 bytes, just as 25 is 17 + 8: the motion-reset
// byte at 4 moves to 12, for instance. The highest offsets, 13 and 21, lie inside the two packet
// sizes.
constexpr PadInfoLayout kPadInfoShort{0, 1, 4, 12, 13};
constexpr PadInfoLayout kPadInfoLong{8, 9, 12, 20, 21};
constexpr size_t kPadInfoSeqNum = 0;   // long layout: the feedback packet the request answers
constexpr size_t kPadInfoSeconds = 4;  // long layout: seconds since the stream began

// Needs ecdh_secret to be derived already, since the key stream is made from it and the handshake
// key. A GKCrypt whose init failed is just freed, without gkcrypt_fini; a returned one is released
// through free_gkcrypt.
GKCrypt* new_gkcrypt(StreamConnection* connection, uint8_t index) {
  auto* gkcrypt = static_cast<GKCrypt*>(calloc(1, sizeof(GKCrypt)));
  if (!gkcrypt) return nullptr;
  if (gkcrypt_init(gkcrypt, connection->log, kStreamConnectionGKCryptChunks, index,
                   connection->session.handshake_key, connection->ecdh_secret) != ErrorCode::Success) {
    free(gkcrypt);
    return nullptr;
  }
  return gkcrypt;
}

void free_gkcrypt(GKCrypt* gkcrypt) {
  if (!gkcrypt) return;
  gkcrypt_fini(gkcrypt);
  free(gkcrypt);
}

// Starts a phase with state_finished cleared, so the success of the previous phase cannot end the
// next wait. The end flags should_stop, remote_disconnected and takion_disconnected are left
// alone: once set they end later waits too, until stream_connection_init clears them.
void set_state(StreamConnection* connection, StreamConnectionState state) {
  connection->state = state;
  connection->state_finished = false;
}

// The run wakes for the success of its phase or for one of the three end flags, so code after
// wait_state looks at the flags to tell which it was. A signal sent while all four are false, as
// after a refused BANG, leaves the run waiting until its timeout.
bool state_pred(void* user) {
  const auto* connection = static_cast<const StreamConnection*>(user);
  return connection->state_finished || connection->should_stop || connection->remote_disconnected ||
         connection->takion_disconnected;
}

// One wait of the run, with state_mutex held.
ErrorCode wait_state(StreamConnection* connection, uint64_t timeout_ms) {
  // The wait gives state_mutex up while it sleeps, which is when the Takion callback can handle a
  // protobuf message.
  return cond_timedwait_pred(&connection->state_cond, &connection->state_mutex, timeout_ms, state_pred,
                             connection);
}

// The Takion's thread ended under a stream that was neither stopped nor ended by the console:
// the run gives up with Network (6) instead of waiting on a connection that cannot come back.
bool takion_lost(StreamConnection* connection) {
  // A stop or a DISCONNECT outranks the lost Takion, so that run_connected can report Canceled or
  // Disconnected when both have happened.
  if (!connection->takion_disconnected || connection->should_stop || connection->remote_disconnected)
    return false;
  log_printf(connection->log, kLogError, "StreamConnection Takion disconnected");
  return true;
}

// An encoded message on its sender's stack. With no shared buffer, callers on different threads
// can encode at the same time without a lock.
struct EncodedMessage {
  uint8_t buf[kSmallMessageSize];
  size_t size;
};

// Encodes a message of `type` (payload set by the caller, if any); logs `error_text` on failure.
bool encode_message(StreamConnection* connection, StreamMessage* msg, uint32_t type, EncodedMessage* out,
                    const char* error_text) {
  msg->type = type;
  if (stream_message_encode(msg, out->buf, sizeof(out->buf), &out->size)) return true;
  log_printf(connection->log, kLogError, "%s", error_text);
  return false;
}

// Does not look at takion_open itself. It serves the run and its message handlers, which work
// while the Takion exists, and send_while_open, which has checked the flag.
ErrorCode send_message(StreamConnection* connection, uint16_t channel, const EncodedMessage& msg) {
  return takion_send_data(&connection->takion, kChunkFlagsWhole, channel, msg.buf, msg.size, nullptr);
}

// The short messages to the console's video channel go out only while the Takion is open: they
// may be asked for from any thread, before the stream runs or while it closes.
ErrorCode send_while_open(StreamConnection* connection, uint16_t channel, const EncodedMessage& msg) {
  // The mutex stays locked across the send, not just the check: once set_takion_open(false) has
  // returned, no caller of this function is still inside the Takion, and takion_close can follow.
  ErrorCode err = mutex_lock(&connection->takion_open_mutex);
  if (err != ErrorCode::Success) return err;
  err = connection->takion_open ? send_message(connection, channel, msg) : ErrorCode::Uninitialized;
  mutex_unlock(&connection->takion_open_mutex);
  return err;
}

void set_takion_open(StreamConnection* connection, bool open) {
  mutex_lock(&connection->takion_open_mutex);
  connection->takion_open = open;
  mutex_unlock(&connection->takion_open_mutex);
}

ErrorCode send_heartbeat(StreamConnection* connection) {
  StreamMessage msg = StreamMessage_init_zero;
  EncodedMessage encoded;
  if (!encode_message(connection, &msg, kStreamMessageHeartbeat, &encoded,
                      "StreamConnection heartbeat protobuf encoding failed"))
    return ErrorCode::Unknown;
  return send_message(connection, kStreamConnectionMessageChannel, encoded);
}

// Failures end here, in the log at most, because the run is closing either way. The Takion must
// still be open, so this comes before takion_close.
void send_disconnect(StreamConnection* connection) {
  static const char kReason[] = "Client Disconnecting";
  StreamMessage msg = StreamMessage_init_zero;
  msg.has_disconnect = true;
  msg.disconnect.reason.funcs.encode = msg_encode_cstring;
  msg.disconnect.reason.arg = const_cast<char*>(kReason);
  EncodedMessage encoded;
  if (!encode_message(connection, &msg, kStreamMessageDisconnect, &encoded,
                      "StreamConnection disconnect protobuf encoding failed"))
    return;
  log_printf(connection->log, kLogInfo, "StreamConnection sending Disconnect");
  send_message(connection, kStreamConnectionMessageChannel, encoded);
}

// Runs the user's callback on the calling thread: the run's for Connected, the Takion callback's
// for controller feedback. The event lives on the caller's stack and is gone after the call.
void send_event(StreamConnection* connection, const SessionEvent& event) {
  connection->session.send_event(connection->session.event_user, &event);
}

// The console's DISCONNECT (state_mutex held): keeps its reason and ends the run's wait.
void handle_disconnect(StreamConnection* connection, const uint8_t* buf, size_t size) {
  char reason[kStreamConnectionReasonSize];
  // The decoder is offered one byte less than the buffer has, so the NUL written at reason[size]
  // stays inside it even for the longest reason. Without a reason field the size stays 0 and the
  // text is empty.
  MsgFixedBuffer reason_buf{kStreamConnectionReasonSize - 1, 0, reinterpret_cast<uint8_t*>(reason)};
  StreamMessage msg = StreamMessage_init_zero;
  msg.disconnect.reason.funcs.decode = msg_decode_fixed_buffer;
  msg.disconnect.reason.arg = &reason_buf;
  if (!stream_message_decode(&msg, buf, size)) {
    log_printf(connection->log, kLogError, "StreamConnection failed to decode data protobuf");
    log_hexdump(connection->log, kLogError, buf, size);
    return;
  }
  reason[reason_buf.size] = '\0';
  log_printf(connection->log, kLogInfo, "Remote disconnected from StreamConnection with reason \"%s\"",
             reason);
  // Ends wait_state in whatever phase the run is; run_connected later turns the flag into
  // Disconnected.
  connection->remote_disconnected = true;
  // A second DISCONNECT replaces the first reason. strdup gives null when memory runs out, so a
  // disconnected run may have no reason text.
  free(connection->remote_disconnect_reason);
  connection->remote_disconnect_reason = strdup(reason);
  cond_signal(&connection->state_cond);
}

// Tells the console that the controller is connected, and of which kind.
bool send_controller_connection(StreamConnection* connection) {
  StreamMessage msg = StreamMessage_init_zero;
  msg.has_controller_connection = true;
  msg.controller_connection.has_connected = true;
  msg.controller_connection.connected = true;
  msg.controller_connection.has_controller_type = true;
  // The setting is read through its pointer now, so the value at the time STREAM_INFO is handled
  // counts, not the one at init.
  msg.controller_connection.controller_type =
      *connection->session.enable_dualsense ? kControllerTypeDualSense : kControllerTypeDualShock;
  EncodedMessage encoded;
  if (!encode_message(connection, &msg, kStreamMessageControllerConnection, &encoded,
                      "StreamConnection controller connection protobuf encoding failed") ||
      send_message(connection, kStreamConnectionMessageChannel, encoded) != ErrorCode::Success) {
    log_printf(connection->log, kLogError, "StreamConnection failed to send controller connection");
    return false;
  }
  return true;
}

// Announces our microphone input: mono, 16 bits, 48 kHz, 480 samples a frame.
bool send_microphone_stream_info(StreamConnection* connection) {
  AudioHeader header;
  audio_header_set(&header, 1, 16, 48000, 480);
  uint8_t header_buf[kAudioHeaderSize];
  audio_header_save(&header, header_buf);
  // The encode callback reads header_field, and header_buf through it, when encode_message runs,
  // so both must still exist then.
  MsgBuffer header_field{sizeof(header_buf), header_buf};
  StreamMessage msg = StreamMessage_init_zero;
  msg.has_stream_info = true;
  msg.stream_info.audio_header.funcs.encode = msg_encode_buffer;
  msg.stream_info.audio_header.arg = &header_field;
  EncodedMessage encoded;
  if (!encode_message(connection, &msg, kStreamMessageStreamInfo, &encoded,
                      "StreamConnection microphone streaminfo protobuf encoding failed") ||
      send_message(connection, kStreamConnectionMessageChannel, encoded) != ErrorCode::Success) {
    log_printf(connection->log, kLogError, "StreamConnection failed to enable microphone input");
    return false;
  }
  return true;
}

// The console's STREAM_INFO (state_mutex held): hands the audio header and the video profiles to
// the receivers, acknowledges, connects the controller and announces the microphone. Success
// sets state_finished; every outcome but a message that does not decode or is something else
// signals state_cond.
void handle_stream_info(StreamConnection* connection, const uint8_t* buf, size_t size) {
  const Log* log = connection->log;
  MsgResolutionList resolutions{};
  resolutions.log = log;
  uint8_t header_buf[kAudioHeaderSize];
  MsgFixedBuffer header{sizeof(header_buf), 0, header_buf};
  StreamMessage msg = StreamMessage_init_zero;
  if (!stream_message_decode_stream_info(&msg, buf, size, &resolutions, &header)) {
    log_printf(log, kLogError, "StreamConnection failed to decode data protobuf");
    return;
  }
  if (msg.type == kStreamMessageDisconnect) {
    // The decoded profiles are released because the video receiver will not get them.
    // handle_disconnect then decodes the raw bytes again, this time with a callback that collects
    // the reason text.
    msg_resolution_list_clear(&resolutions);
    handle_disconnect(connection, buf, size);
    return;
  }
  if (msg.type != kStreamMessageStreamInfo || !msg.has_stream_info) {
    msg_resolution_list_clear(&resolutions);
    log_printf(log, kLogWarning, "StreamConnection expected streaminfo payload but received something else");
    log_hexdump(log, kLogWarning, buf, size);
    return;
  }

  log_printf(log, kLogInfo, "StreamConnection received audio header:");
  log_hexdump(log, kLogDebug, header_buf, header.size);
  // Any other length is refused before audio_header_load reads the buffer, which holds no more
  // than what was decoded into it.
  if (header.size != kAudioHeaderSize) {
    msg_resolution_list_clear(&resolutions);
    log_printf(log, kLogError, "StreamConnection received invalid audio header in streaminfo");
    cond_signal(&connection->state_cond);
    return;
  }
  AudioHeader audio_header;
  audio_header_load(&audio_header, header_buf);
  audio_receiver_stream_info(connection->audio_receiver, &audio_header);
  // The video receiver takes the headers.
  video_receiver_stream_info(connection->video_receiver, resolutions.profiles, resolutions.count);

  StreamMessage ack = StreamMessage_init_zero;
  EncodedMessage encoded;
  if (encode_message(connection, &ack, kStreamMessageStreamInfoAck, &encoded,
                     "StreamConnection streaminfo ack protobuf encoding failed"))
    send_message(connection, kStreamConnectionStreamInfoAckChannel, encoded);

  // The outcome of the acknowledgement does not count: the phase is finished when the controller
  // and microphone messages have both been sent. After a failed controller message the microphone
  // is not announced at all.
  if (send_controller_connection(connection) && send_microphone_stream_info(connection))
    connection->state_finished = true;
  cond_signal(&connection->state_cond);
}

// A protobuf message while BANG is awaited (state_mutex held).
void handle_bang_phase(StreamConnection* connection, const uint8_t* buf, size_t size) {
  const Log* log = connection->log;
  uint8_t key[kEcdhKeyBufferSize];
  uint8_t sig[kEcdhSigSize];
  MsgFixedBuffer key_buf{sizeof(key), 0, key};
  MsgFixedBuffer sig_buf{sizeof(sig), 0, sig};
  StreamMessage msg = StreamMessage_init_zero;
  // The callbacks are set before the type is known, because the decoder fills the fields in the
  // same pass that reads the type.
  msg.bang.ecdh_pub_key.funcs.decode = msg_decode_fixed_buffer;
  msg.bang.ecdh_pub_key.arg = &key_buf;
  msg.bang.ecdh_sig.funcs.decode = msg_decode_fixed_buffer;
  msg.bang.ecdh_sig.arg = &sig_buf;
  if (!stream_message_decode(&msg, buf, size)) {
    log_printf(log, kLogError, "StreamConnection failed to decode data protobuf");
    return;
  }
  if (msg.type == kStreamMessageBang && msg.has_bang) {
    stream_connection_handle_bang(connection, &msg.bang, &key_buf, &sig_buf);
    return;
  }
  // STREAM_INFO can overtake BANG. The first one is kept as a copy, because buf belongs to the
  // Takion event, and run_stream replays it through handle_stream_info once that phase begins. A
  // second early one ends in the warning below.
  if (msg.type == kStreamMessageStreamInfo && !connection->streaminfo_early) {
    // malloc(0) may return null, which would look like a failure, so at least one byte is asked
    // for.
    auto* copy = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
    if (!copy) {
      log_printf(log, kLogError, "StreamConnection failed to keep early streaminfo");
      return;
    }
    memcpy(copy, buf, size);
    connection->streaminfo_early = copy;
    connection->streaminfo_early_size = size;
    log_printf(log, kLogInfo, "StreamConnection received streaminfo early, saving ...");
    return;
  }
  if (msg.type == kStreamMessageDisconnect) {
    handle_disconnect(connection, buf, size);
    return;
  }
  log_printf(log, kLogWarning, "StreamConnection expected bang payload but received something else: %d",
             static_cast<int>(msg.type));
  log_hexdump(log, kLogWarning, buf, size);
}

// A protobuf message once the stream runs, or before BIG (state_mutex held).
void handle_general(StreamConnection* connection, const uint8_t* buf, size_t size) {
  const Log* log = connection->log;
  StreamMessage msg = StreamMessage_init_zero;
  if (!stream_message_decode(&msg, buf, size)) {
    log_printf(log, kLogError, "StreamConnection failed to decode data protobuf");
    log_hexdump(log, kLogError, buf, size);
    return;
  }
  log_printf(log, kLogVerbose, "StreamConnection received data with msg.type == %d",
             static_cast<int>(msg.type));
  log_hexdump(log, kLogVerbose, buf, size);
  // Types without a case have no effect beyond the verbose log above.
  switch (msg.type) {
    case kStreamMessageCorruptFrame:
      log_printf(log, kLogError, "StreamConnection received corrupt frame from %d to %d",
                 static_cast<int>(msg.corrupt_frame.start), static_cast<int>(msg.corrupt_frame.end));
      break;
    case kStreamMessageDisconnect:
      handle_disconnect(connection, buf, size);
      break;
    case kStreamMessageStreamInfoAck:
      log_printf(log, kLogVerbose, "StreamConnection received streaminfo ack");
      break;
    case kStreamMessageConnectionQuality: {
      const ConnectionQualityPayload& q = msg.connection_quality;
      log_printf(log, kLogVerbose,
                 "StreamConnection received connection quality: target_bitrate=%d, upstream_bitrate=%d, "
                 "upstream_loss=%.4f, disable_upstream_audio=%d, rtt=%.4f, loss=%lld",
                 static_cast<int>(q.target_bitrate), static_cast<int>(q.upstream_bitrate),
                 static_cast<double>(q.upstream_loss), q.disable_upstream_audio ? 1 : 0, q.rtt,
                 static_cast<long long>(q.loss));
      // release_receivers clears video_receiver under state_mutex, which is held here, so the
      // pointer cannot go away between the check and its use.
      if (connection->video_receiver) {
        StreamStats* stats = &connection->video_receiver->frame_processor.stream_stats;
        // The frames and bytes counted since the last reset are scaled to the profile's frame
        // rate: 120 frames with 2500000 bytes at 60 frames a second give 2500000 * 60 * 8 / 120 =
        // 10000000 bits per second, stored as 10.0.
        connection->measured_bitrate =
            static_cast<double>(stream_stats_bitrate(stats, connection->session.video_profile->max_fps)) /
            1000000.0;
        log_printf(log, kLogVerbose, "StreamConnection measured bitrate: %.4f MBit/s",
                   connection->measured_bitrate);
        // Each quality report starts a new measuring period, so the figure follows the recent
        // stream rather than its whole length.
        stream_stats_reset(stats);
      }
      break;
    }
    default:
      break;
  }
}

// Strength falls as the number rises from 1 to 3, and 0 is off. The names serve the log alone: a
// value outside the range is logged as Invalid and still goes out unchanged in the event.
const char* intensity_name(uint32_t intensity) {
  switch (intensity) {
    case 0:
      return "Off";
    case 1:
      return "Strong";
    case 2:
      return "Medium";
    case 3:
      return "Weak";
    default:
      return "Invalid";
  }
}

// Both intensity events use the same payload field, so the type is what tells a receiver which of
// the two it got.
void send_intensity_event(StreamConnection* connection, SessionEventType type, uint32_t intensity) {
  SessionEvent event{};
  event.type = type;
  event.intensity.intensity = static_cast<int32_t>(intensity);
  send_event(connection, event);
}

// The console's controller feedback (takion thread, no lock): events for a motion-reset request
// (every time) and for each value that changed.
void handle_pad_info(StreamConnection* connection, const uint8_t* buf, size_t size) {
  const Log* log = connection->log;
  log_printf(log, kLogVerbose, "Pad info packet: ");
  log_hexdump(log, kLogVerbose, buf, size);
  // The size alone selects the layout, and the exact match is what keeps the offsets read below
  // inside buf.
  if (size != kPadInfoSizeShort && size != kPadInfoSizeLong) {
    log_printf(log, kLogError, "StreamConnection got pad info with size %#llx not equal to 0x19 or 0x11",
               static_cast<unsigned long long>(size));
    return;
  }
  const bool long_layout = size == kPadInfoSizeLong;
  const PadInfoLayout& at = long_layout ? kPadInfoLong : kPadInfoShort;

  // Each value is compared with the stored one and then stored, all before the first event goes
  // out. The stored values start as stream_connection_init sets them: a first packet with both
  // intensities 1, player index 0 and LED 0, 0, 0 raises no change event.
  const uint32_t haptic = buf[at.haptic_intensity];
  const bool haptic_changed = haptic != connection->haptic_intensity;
  connection->haptic_intensity = haptic;
  const uint32_t trigger = buf[at.trigger_intensity];
  const bool trigger_changed = trigger != connection->trigger_intensity;
  connection->trigger_intensity = trigger;
  const bool motion_reset = buf[at.motion_reset] != 0;
  const uint8_t player = buf[at.player_index];
  const bool player_changed = player != connection->player_index;
  connection->player_index = player;
  // The three colour bytes count as one value: a change in red alone sends the whole colour.
  const uint8_t* led = buf + at.led;
  const bool led_changed =
      led[0] != connection->led_red || led[1] != connection->led_green || led[2] != connection->led_blue;
  connection->led_red = led[0];
  connection->led_green = led[1];
  connection->led_blue = led[2];

  if (long_layout && motion_reset) {
    log_printf(
        log, kLogVerbose,
        "StreamConnection received motion reset request in response to feedback packet with seqnum %hux , "
        "%u seconds after stream began",
        read_be16(buf + kPadInfoSeqNum), static_cast<unsigned>(read_be16(buf + kPadInfoSeconds)));
  }

  SessionEvent event{};
  if (motion_reset) {
    log_printf(log, kLogInfo, "Setting motion control origin to current position");
    event.type = SessionEventType::MotionReset;
    send_event(connection, event);
  }
  if (haptic_changed) {
    log_printf(log, kLogInfo, "Set haptic intensity to: %s", intensity_name(haptic));
    send_intensity_event(connection, SessionEventType::HapticIntensity, haptic);
  }
  if (trigger_changed) {
    log_printf(log, kLogInfo, "Set adaptive trigger intensity to: %s", intensity_name(trigger));
    send_intensity_event(connection, SessionEventType::TriggerIntensity, trigger);
  }
  if (led_changed) {
    log_printf(log, kLogVerbose, "Set LED state to - red: %x, green: %x, blue: %x", led[0], led[1], led[2]);
    // The event object is used again, so it is cleared to leave nothing of an earlier event in the
    // union.
    event = {};
    event.type = SessionEventType::LedColor;
    event.led_color = {led[0], led[1], led[2]};
    send_event(connection, event);
  }
  if (player_changed) {
    log_printf(log, kLogVerbose, "Set player index to - %d", player);
    event = {};
    event.type = SessionEventType::PlayerIndex;
    event.player_index.player_index = player;
    send_event(connection, event);
  }
}

void handle_rumble(StreamConnection* connection, const uint8_t* buf, size_t size) {
  // A longer packet is accepted and its extra bytes are ignored. The three bytes used fill
  // unknown, left and right, in that order.
  if (size < kRumbleSizeMin) {
    log_printf(connection->log, kLogError, "StreamConnection got rumble packet with size %#llx < 3",
               static_cast<unsigned long long>(size));
    return;
  }
  SessionEvent event{};
  event.type = SessionEventType::Rumble;
  event.rumble = {buf[0], buf[1], buf[2]};
  send_event(connection, event);
}

void handle_trigger_effects(StreamConnection* connection, const uint8_t* buf, size_t size) {
  if (size < kTriggerEffectsSizeMin) {
    log_printf(connection->log, kLogError, "StreamConnection got trigger effects packet with size %#llx < 25",
               static_cast<unsigned long long>(size));
    return;
  }
  SessionEvent event{};
  event.type = SessionEventType::TriggerEffects;
  // Bytes 1 and 2 are the effect types, 5 to 14 the left group and 15 to 24 the right one, which
  // is why 25 bytes are needed. Bytes 0, 3 and 4 are not read.
  event.trigger_effects.type_left = buf[1];
  event.trigger_effects.type_right = buf[2];
  memcpy(event.trigger_effects.left, buf + 5, kTriggerEffectsGroupSize);
  memcpy(event.trigger_effects.right, buf + 5 + kTriggerEffectsGroupSize, kTriggerEffectsGroupSize);
  send_event(connection, event);
}

void handle_protobuf(StreamConnection* connection, const uint8_t* buf, size_t size) {
  // The lock is held for the whole message, so the phase cannot change under its handler.
  // TakionConnect and Idle both take the default branch, where a late BANG or STREAM_INFO has no
  // effect beyond the log.
  mutex_lock(&connection->state_mutex);
  switch (connection->state) {
    case StreamConnectionState::ExpectStreamInfo:
      handle_stream_info(connection, buf, size);
      break;
    case StreamConnectionState::ExpectBang:
      handle_bang_phase(connection, buf, size);
      break;
    default:
      handle_general(connection, buf, size);
      break;
  }
  mutex_unlock(&connection->state_mutex);
}

// Decrypts an AV packet in place and hands it to its receiver; no lock is taken.
void handle_av(StreamConnection* connection, const TakionAvPacket* packet) {
  // Null until a BANG has been accepted, so media that arrives earlier is dropped. The receivers
  // below are used without a lock, which relies on create_receivers running before takion_connect
  // and release_receivers after the Takion is closed.
  GKCrypt* remote = connection->gkcrypt_remote;
  // Cipher text is never handed on: without the key stream, or when it fails, the packet is dropped.
  if (!remote || gkcrypt_xor(remote, packet->key_pos + 16, const_cast<uint8_t*>(packet->data),
                             packet->data_size) != ErrorCode::Success) {
    log_printf(connection->log, kLogError, "StreamConnection failed to decrypt AV packet %u",
               static_cast<unsigned>(packet->packet_index));
    return;
  }
  if (packet->is_video) {
    video_receiver_av_packet(connection->video_receiver, packet);
  } else if (packet->is_haptics) {
    audio_receiver_av_packet(connection->haptics_receiver, packet);
  } else {
    audio_receiver_av_packet(connection->audio_receiver, packet);
  }
}

// The Takion's connected and disconnect events. In the connect phase they end the run's wait
// (a disconnect as a failure, noticed when the wait runs out); later a disconnect means the
// Takion's thread has ended for good, which ends the run.
void handle_takion_state(StreamConnection* connection, bool connected) {
  mutex_lock(&connection->state_mutex);
  if (connection->state == StreamConnectionState::TakionConnect) {
    connection->state_finished = connected;
    cond_signal(&connection->state_cond);
  } else if (!connected) {
    // A flag of its own rather than a change of phase, so that takion_lost can tell a lost
    // connection from a phase that merely ran out of time.
    connection->takion_disconnected = true;
    cond_signal(&connection->state_cond);
  }
  mutex_unlock(&connection->state_mutex);
}

template <typename T>
T* alloc_zeroed() {
  // The memory is zeroed but no constructor runs, so T has to be a plain structure; free is the
  // matching release.
  return static_cast<T*>(calloc(1, sizeof(T)));
}

// Creates the audio, haptics and video receivers; on failure those made so far stay for
// release_receivers.
ErrorCode create_receivers(StreamConnection* connection) {
  const StreamSessionView& session = connection->session;
  const Log* log = connection->log;
  connection->audio_receiver = alloc_zeroed<AudioReceiver>();
  if (!connection->audio_receiver || audio_receiver_init(connection->audio_receiver, session,
                                                         &connection->packet_stats) != ErrorCode::Success) {
    // Freed and set to null at once, because release_receivers would otherwise finalise a receiver
    // whose init did not succeed. The same holds for the two receivers after it.
    free(connection->audio_receiver);
    connection->audio_receiver = nullptr;
    log_printf(log, kLogError, "StreamConnection failed to initialize Audio Receiver");
    return ErrorCode::Unknown;
  }
  connection->haptics_receiver = alloc_zeroed<AudioReceiver>();
  // Haptics gets no packet statistics. The audio and video receivers share the ones that
  // congestion control is given, and haptics stays out of them.
  if (!connection->haptics_receiver ||
      audio_receiver_init(connection->haptics_receiver, session, nullptr) != ErrorCode::Success) {
    free(connection->haptics_receiver);
    connection->haptics_receiver = nullptr;
    log_printf(log, kLogError, "StreamConnection failed to initialize Haptics Receiver");
    return ErrorCode::Unknown;
  }
  connection->video_receiver = alloc_zeroed<VideoReceiver>();
  if (!connection->video_receiver || video_receiver_init(connection->video_receiver, session, connection,
                                                         &connection->packet_stats) != ErrorCode::Success) {
    free(connection->video_receiver);
    connection->video_receiver = nullptr;
    log_printf(log, kLogError, "StreamConnection failed to initialize Video Receiver");
    return ErrorCode::Unknown;
  }
  return ErrorCode::Success;
}

// Finalises and frees the receivers, video first, each under state_mutex.
void release_receivers(StreamConnection* connection) {
  // Callers must have unlocked state_mutex, as it is taken here. The lock keeps handle_general
  // from reading the statistics of a video receiver that is being freed. Null pointers are
  // skipped, so a set that create_receivers left half made is released the same way.
  mutex_lock(&connection->state_mutex);
  if (connection->video_receiver) {
    video_receiver_fini(connection->video_receiver);
    free(connection->video_receiver);
    connection->video_receiver = nullptr;
  }
  mutex_unlock(&connection->state_mutex);
  for (AudioReceiver** receiver : {&connection->haptics_receiver, &connection->audio_receiver}) {
    mutex_lock(&connection->state_mutex);
    if (*receiver) {
      audio_receiver_fini(*receiver);
      free(*receiver);
      *receiver = nullptr;
    }
    mutex_unlock(&connection->state_mutex);
  }
}

// From BIG to the end of the heartbeat loop, with state_mutex held.
ErrorCode run_stream(StreamConnection* connection) {
  const Log* log = connection->log;
  log_printf(log, kLogInfo, "StreamConnection sending big");
  // state_mutex stays locked from before this line until the wait, so even a BANG that arrives at
  // once is handled in ExpectBang and not in the phase before it.
  set_state(connection, StreamConnectionState::ExpectBang);
  ErrorCode err = stream_connection_send_big(connection);
  if (err != ErrorCode::Success) {
    log_printf(log, kLogError, "StreamConnection failed to send big");
    return err;
  }

  err = wait_state(connection, kStreamConnectionExpectTimeoutMs);
  // The code returned here is provisional: after a stop run_connected replaces it with Canceled. A
  // DISCONNECT in this wait passes the checks below down to Unknown, which run_connected replaces
  // with Disconnected.
  if (connection->should_stop) return err;
  if (!connection->state_finished) {
    if (takion_lost(connection)) return ErrorCode::Network;
    if (err == ErrorCode::Timeout) log_printf(log, kLogError, "StreamConnection bang receive timeout");
    log_printf(log, kLogError, "StreamConnection didn't receive bang or failed to handle it");
    return ErrorCode::Unknown;
  }

  log_printf(log, kLogInfo, "StreamConnection successfully received bang");
  set_state(connection, StreamConnectionState::ExpectStreamInfo);
  // An early STREAM_INFO is handled on this thread, under the same lock as in the callback. When
  // it succeeds, state_finished is already true and the wait below is skipped; when it does not,
  // the run still waits for another one.
  if (connection->streaminfo_early) {
    handle_stream_info(connection, connection->streaminfo_early, connection->streaminfo_early_size);
    free(connection->streaminfo_early);
    connection->streaminfo_early = nullptr;
    connection->streaminfo_early_size = 0;
  }
  if (!connection->state_finished) {
    err = wait_state(connection, kStreamConnectionExpectTimeoutMs);
    if (connection->should_stop) return err;
    if (!connection->state_finished) {
      if (takion_lost(connection)) return ErrorCode::Network;
      if (err == ErrorCode::Timeout)
        log_printf(log, kLogError, "StreamConnection streaminfo receive timeout");
      log_printf(log, kLogError, "StreamConnection didn't receive streaminfo");
      return ErrorCode::Unknown;
    }
  }

  log_printf(log, kLogInfo, "StreamConnection successfully received streaminfo");
  // Taken while state_mutex is held, so other code that needs both mutexes has to lock them in
  // this order.
  mutex_lock(&connection->feedback_sender_mutex);
  err = feedback_sender_start(&connection->feedback_sender, &connection->takion);
  if (err != ErrorCode::Success) {
    mutex_unlock(&connection->feedback_sender_mutex);
    log_printf(log, kLogError, "StreamConnection failed to start Feedback Sender");
    return err;
  }
  // Set after a successful start and under the same mutex, so a thread that checks the flag with
  // the mutex held finds a running sender.
  connection->feedback_sender_active = true;
  // Hands over the controller state that the session already holds, which may date from before the
  // sender was started.
  feedback_sender_set_controller_state(&connection->feedback_sender, connection->session.controller_state);
  mutex_unlock(&connection->feedback_sender_mutex);

  // Also clears state_finished; left true from STREAM_INFO, it would end the heartbeat loop at its
  // first wait.
  set_state(connection, StreamConnectionState::Idle);
  SessionEvent event{};
  event.type = SessionEventType::Connected;
  // The user's callback runs without state_mutex, so it can call stream_connection_stop, which
  // locks it. A stop or a disconnect that falls into this gap is kept in its flag and ends the
  // loop below.
  mutex_unlock(&connection->state_mutex);
  send_event(connection, event);
  mutex_lock(&connection->state_mutex);

  // A timeout is the normal case here: nothing ended the stream for one interval, so a heartbeat
  // is due. A failed heartbeat is just logged; the loop ends through one of the end flags or a
  // failed wait.
  while ((err = wait_state(connection, kStreamConnectionHeartbeatIntervalMs)) == ErrorCode::Timeout) {
    if (send_heartbeat(connection) == ErrorCode::Success) {
      log_printf(log, kLogVerbose, "StreamConnection sent heartbeat");
    } else {
      log_printf(log, kLogError, "StreamConnection failed to send heartbeat");
    }
  }

  mutex_lock(&connection->feedback_sender_mutex);
  // Cleared before the sender stops, within one hold of the mutex, so a thread that checks the
  // flag under it does not reach a stopped sender.
  connection->feedback_sender_active = false;
  feedback_sender_stop(&connection->feedback_sender);
  mutex_unlock(&connection->feedback_sender_mutex);
  // A stop or a DISCONNECT gives Success here, and run_connected then picks the final code.
  return takion_lost(connection) ? ErrorCode::Network : ErrorCode::Success;
}

// From the Takion's connection to the DISCONNECT, with state_mutex held.
ErrorCode run_connected(StreamConnection* connection) {
  const Log* log = connection->log;
  // state_mutex has been held since before takion_connect, so this wait is the first chance for
  // the Connected event to be handled. When it fails there is no stream to end, and the function
  // returns without sending DISCONNECT.
  ErrorCode err = wait_state(connection, kStreamConnectionExpectTimeoutMs);
  if (connection->should_stop) return err;
  if (err != ErrorCode::Success) {
    log_printf(log, kLogError, "StreamConnection Takion connect failed");
    return err;
  }

  err = run_stream(connection);

  log_printf(log, kLogInfo, "StreamConnection is disconnecting");
  // Still set when an early STREAM_INFO was kept but the run gave up before the phase that uses
  // it; otherwise run_stream has freed it and this does nothing.
  free(connection->streaminfo_early);
  connection->streaminfo_early = nullptr;
  connection->streaminfo_early_size = 0;
  // Sent on every way out of run_stream, also after the console's own DISCONNECT.
  send_disconnect(connection);
  // The cause outranks the error code: a stop wins over a DISCONNECT from the console, and either
  // replaces what run_stream returned.
  if (connection->should_stop) {
    log_printf(log, kLogInfo, "StreamConnection was requested to stop");
    return ErrorCode::Canceled;
  }
  if (connection->remote_disconnected) {
    log_printf(log, kLogInfo, "StreamConnection closing after Remote disconnected");
    return ErrorCode::Disconnected;
  }
  return err;
}

}  // namespace

// The session view is copied, but members such as target, mtu_in and console_address are pointers
// that are followed during the run, so what they point to must outlive it. After a failure the
// steps done here are already undone, and stream_connection_fini must not be called.
ErrorCode stream_connection_init(StreamConnection* connection, const StreamSessionView& session,
                                 double packet_loss_max) {
  connection->session = session;
  connection->log = session.log;
  connection->packet_loss_max = packet_loss_max;
  connection->ecdh_secret = nullptr;
  connection->gkcrypt_local = nullptr;
  connection->gkcrypt_remote = nullptr;
  connection->streaminfo_early = nullptr;
  connection->streaminfo_early_size = 0;
  connection->led_red = connection->led_green = connection->led_blue = 0;
  connection->player_index = 0;
  // The first pad-info packet is compared with these start values; 1 is the strongest setting in
  // intensity_name.
  connection->haptic_intensity = 1;
  connection->trigger_intensity = 1;

  ErrorCode err = mutex_init(&connection->state_mutex, false);
  if (err != ErrorCode::Success) return err;
  err = cond_init(&connection->state_cond);
  if (err != ErrorCode::Success) goto fail_state_mutex;
  err = packet_stats_init(&connection->packet_stats);
  if (err != ErrorCode::Success) goto fail_state_cond;
  connection->audio_receiver = nullptr;
  connection->video_receiver = nullptr;
  connection->haptics_receiver = nullptr;
  err = mutex_init(&connection->feedback_sender_mutex, false);
  if (err != ErrorCode::Success) goto fail_packet_stats;
  connection->feedback_sender_active = false;
  err = mutex_init(&connection->takion_open_mutex, false);
  if (err != ErrorCode::Success) goto fail_feedback_sender_mutex;
  connection->takion_open = false;

  connection->state = StreamConnectionState::Idle;
  connection->state_finished = false;
  connection->should_stop = false;
  connection->remote_disconnected = false;
  connection->takion_disconnected = false;
  connection->remote_disconnect_reason = nullptr;
  connection->measured_bitrate = 0;
  return ErrorCode::Success;

// The labels undo the steps in reverse order and fall through: when takion_open_mutex cannot be
// made, the feedback mutex, the packet statistics, the condition and state_mutex go in turn. A new
// step needs its label at the matching place.
fail_feedback_sender_mutex:
  mutex_fini(&connection->feedback_sender_mutex);
fail_packet_stats:
  packet_stats_fini(&connection->packet_stats);
fail_state_cond:
  cond_fini(&connection->state_cond);
fail_state_mutex:
  mutex_fini(&connection->state_mutex);
  return err;
}

// May be called only after stream_connection_run has returned, because the Takion borrows the two
// key streams freed here and the run uses the mutexes and the condition.
void stream_connection_fini(StreamConnection* connection) {
  free(connection->remote_disconnect_reason);
  connection->remote_disconnect_reason = nullptr;
  free_gkcrypt(connection->gkcrypt_remote);
  free_gkcrypt(connection->gkcrypt_local);
  connection->gkcrypt_remote = nullptr;
  connection->gkcrypt_local = nullptr;
  // Goes after the key streams that were made from it.
  free(connection->ecdh_secret);
  connection->ecdh_secret = nullptr;
  free(connection->streaminfo_early);
  connection->streaminfo_early = nullptr;
  packet_stats_fini(&connection->packet_stats);
  mutex_fini(&connection->takion_open_mutex);
  mutex_fini(&connection->feedback_sender_mutex);
  cond_fini(&connection->state_cond);
  mutex_fini(&connection->state_mutex);
}

// Blocks for the whole session and returns once the Takion is closed and the receivers are freed.
// With a handed-over socket the console address is not looked at and info.sa stays null.
ErrorCode stream_connection_run(StreamConnection* connection, const int* handed_over_sock) {
  const StreamSessionView& session = connection->session;
  const Log* log = connection->log;
  TakionConnectInfo info{};
  info.log = log;
  sockaddr* sa = nullptr;
  if (!handed_over_sock) {
    const addrinfo* ai = *session.console_address;
    if (!ai || !ai->ai_addr) {
      log_printf(log, kLogError, "StreamConnection connect failed");
      return ErrorCode::Uninitialized;
    }
    socklen_t sa_len = 0;
    // Allocated for this call and needed until takion_connect has returned. The exits after this
    // point free it, and free(nullptr) does nothing when a socket was handed over.
    sa = console_address_with_port(ai, kStreamConnectionPort, &sa_len);
    if (!sa) return ErrorCode::Memory;
    info.sa = sa;
    info.sa_len = sa_len;
  }
  info.ip_dontfrag = *session.dont_frag;
  info.cb = stream_connection_takion_cb;
  info.cb_user = connection;
  info.stream_flags = *session.stream_flags;
  info.enable_crypt = true;
  // A target of 1000000 or more gets 12, a lower one 9. BIG later names the Takion's version as
  // the client version.
  info.protocol_version = *session.target >= kTargetPs5Min ? kProtocolVersionPs5 : kProtocolVersionPs4;
  info.close_socket = true;

  ErrorCode err = mutex_lock(&connection->state_mutex);
  if (err != ErrorCode::Success) {
    free(sa);
    return err;
  }
  // The receivers are made before the Takion connects, because its AV packets go straight to them.
  err = create_receivers(connection);
  if (err != ErrorCode::Success) {
    mutex_unlock(&connection->state_mutex);
    release_receivers(connection);
    free(sa);
    return err;
  }

  // The phase has to be in place before the connection is reported: in any other phase
  // handle_takion_state ignores the Connected event, and the first wait would run into its
  // timeout.
  set_state(connection, StreamConnectionState::TakionConnect);
  err = takion_connect(&connection->takion, &info, handed_over_sock);
  free(sa);
  if (err != ErrorCode::Success) {
    log_printf(log, kLogError, "StreamConnection connect failed");
    mutex_unlock(&connection->state_mutex);
    release_receivers(connection);
    return err;
  }
  // From here until the gate closes again, corrupt-frame reports and key-frame requests go out
  // instead of returning Uninitialized.
  set_takion_open(connection, true);

  err = congestion_control_start(&connection->congestion_control, &connection->takion, takion_send_congestion,
                                 &connection->packet_stats, connection->packet_loss_max, log);
  if (err != ErrorCode::Success) {
    // Without congestion control the stream is not run. The connection goes through the same
    // teardown below, and this error is returned.
    log_printf(log, kLogError, "StreamConnection failed to start Congestion Control");
  } else {
    err = run_connected(connection);
    congestion_control_stop(&connection->congestion_control);
  }

  // The teardown order matters. state_mutex is released so that a callback waiting for it can
  // finish, the gate is closed so that no other thread begins a send, then the Takion is closed,
  // and last the receivers are freed, which its AV packets use without a lock.
  mutex_unlock(&connection->state_mutex);
  set_takion_open(connection, false);
  takion_close(&connection->takion);
  log_printf(log, kLogInfo, "StreamConnection closed takion");
  release_receivers(connection);
  return err;
}

ErrorCode stream_connection_stop(StreamConnection* connection) {
  ErrorCode err = mutex_lock(&connection->state_mutex);
  if (err != ErrorCode::Success) return err;
  // Asks for the end and does not wait for it: stream_connection_run returns later, on its own
  // thread. A stop that comes after init but before the run is kept and ends the run's first wait.
  connection->should_stop = true;
  const ErrorCode signal_err = cond_signal(&connection->state_cond);
  const ErrorCode unlock_err = mutex_unlock(&connection->state_mutex);
  // The mutex is unlocked even when the signal failed, and the signal's error is the one reported.
  return signal_err != ErrorCode::Success ? signal_err : unlock_err;
}

// The branches differ in locking as well as in type: connection events and protobuf messages take
// state_mutex in their handlers, while AV, rumble, pad info and trigger effects do not wait for
// it. A user callback for those feedback events can therefore call stream_connection_stop.
void stream_connection_takion_cb(TakionEvent* event, void* user) {
  auto* connection = static_cast<StreamConnection*>(user);
  switch (event->type) {
    case TakionEventType::Connected:
    case TakionEventType::Disconnect:
      handle_takion_state(connection, event->type == TakionEventType::Connected);
      break;
    case TakionEventType::Av:
      handle_av(connection, event->av);
      break;
    case TakionEventType::Data: {
      const uint8_t* buf = event->data.buf;
      const size_t size = event->data.buf_size;
      switch (event->data.data_type) {
        case kStreamDataTypeProtobuf:
          handle_protobuf(connection, buf, size);
          break;
        case kStreamDataTypeRumble:
          handle_rumble(connection, buf, size);
          break;
        case kStreamDataTypePadInfo:
          handle_pad_info(connection, buf, size);
          break;
        case kStreamDataTypeTriggerEffects:
          handle_trigger_effects(connection, buf, size);
          break;
        default:
          break;
      }
      break;
    }
    default:
      break;
  }
}

ErrorCode stream_connection_send_split(Takion* takion, uint16_t channel, const uint8_t* buf, size_t size,
                                       uint32_t mtu) {
  // An MTU of 76 or less gives 0 and InvalidData, where a plain unsigned subtraction would wrap to
  // a huge size. With an MTU of 1454 the first piece holds 1378 bytes and a fragment 1379, so 3000
  // bytes go out as 1378, 1379 and 243.
  const size_t first = mtu > kFirstPieceOverhead ? mtu - kFirstPieceOverhead : 0;
  if (first == 0) return ErrorCode::InvalidData;
  if (size <= first) return takion_send_data(takion, 1, channel, buf, size, nullptr);

  // A fragment carries one byte more than the first piece (it has no data-type byte). Middle
  // fragments go out while more than a whole fragment remains, so the last one, flagged 1,
  // always carries at least one byte.
  const size_t fragment = first + 1;
  takion_send_data(takion, 0, channel, buf, first, nullptr);
  size_t pos = first;
  // With an MTU of 1454, 2757 bytes skip this loop: after the first piece 1379 remain, exactly one
  // fragment, which goes out as the last.
  while (size - pos > fragment) {
    takion_send_data_fragment(takion, 0, channel, buf + pos, fragment, nullptr);
    pos += fragment;
  }
  return takion_send_data_fragment(takion, 1, channel, buf + pos, size - pos, nullptr);
}

ErrorCode stream_connection_send_big(StreamConnection* connection) {
  const StreamSessionView& session = connection->session;
  LaunchSpec spec{};
  spec.target = static_cast<uint32_t>(*session.target);
  // The specification names the incoming MTU alone, while the split at the end uses the smaller of
  // the two directions.
  spec.mtu = *session.mtu_in;
  // Microseconds become whole milliseconds, rounded down: 15600 gives 15.
  spec.rtt = static_cast<uint32_t>(*session.rtt_us / 1000);
  spec.handshake_key = session.handshake_key;
  spec.width = session.video_profile->width;
  spec.height = session.video_profile->height;
  spec.max_fps = session.video_profile->max_fps;
  spec.codec = static_cast<uint32_t>(session.video_profile->codec);
  spec.bw_kbps_sent = session.video_profile->bitrate;

  char json[kLaunchSpecCapacity];
  const int json_len = launch_spec_format(json, sizeof(json), &spec);
  if (json_len < 0) {
    log_printf(connection->log, kLogError, "StreamConnection failed to format LaunchSpec json");
    return ErrorCode::Unknown;
  }
  // The handshake key is a secret: the line shows the specification without its value.
  const char* key_member = strstr(json, ",\"handshakeKey\"");
  // Cutting at the comma drops the last member, and the brace in the format string closes the
  // object again. This relies on launch_spec_format keeping handshakeKey under that name and at
  // the end.
  log_printf(connection->log, kLogVerbose, "LaunchSpec: %.*s}",
             static_cast<int>(key_member ? key_member - json : json_len), json);

  // The terminating NUL is encrypted with the text.
  const size_t len = static_cast<size_t>(json_len) + 1;
  // json_len is at most 1023, so the text and its NUL fit these 1024 bytes. The zeros matter:
  // rpcrypt_encrypt works on them in place, and its output is then XORed with the JSON, so
  // leftover stack data would change the result.
  uint8_t launch_spec_enc[kLaunchSpecCapacity] = {};
  ErrorCode err = rpcrypt_encrypt(session.rpcrypt, 0, launch_spec_enc, launch_spec_enc, len);
  if (err != ErrorCode::Success) {
    log_printf(connection->log, kLogError, "StreamConnection failed to encrypt LaunchSpec");
    return err;
  }
  for (size_t i = 0; i < len; i++) launch_spec_enc[i] ^= static_cast<uint8_t>(json[i]);

  char launch_spec_b64[kBigBufferSize];
  err = base64_encode(launch_spec_enc, len, launch_spec_b64, sizeof(launch_spec_b64));
  if (err != ErrorCode::Success) {
    log_printf(connection->log, kLogError, "StreamConnection failed to encode LaunchSpec as base64");
    return err;
  }

  uint8_t pub_key[kEcdhKeyBufferSize];
  // Goes in as the capacity and comes back as the length used for the message; sig_size works the
  // same way.
  size_t pub_key_size = sizeof(pub_key);
  uint8_t sig[kEcdhSigSize];
  size_t sig_size = sizeof(sig);
  if (ecdh_get_local_pub_key(session.ecdh, pub_key, &pub_key_size, session.handshake_key, sig, &sig_size) !=
      0) {
    log_printf(connection->log, kLogError, "StreamConnection failed to get ECDH key and sig");
    return ErrorCode::Unknown;
  }

  StreamMessage msg{};
  msg.type = kStreamMessageBig;
  msg.has_big = true;
  msg.big.client_version = connection->takion.version;
  msg.big.session_id.funcs.encode = msg_encode_cstring;
  msg.big.session_id.arg = const_cast<char*>(session.session_id);
  msg.big.launch_spec.funcs.encode = msg_encode_cstring;
  msg.big.launch_spec.arg = launch_spec_b64;
  msg.big.encrypted_key.funcs.encode = msg_encode_zero_key;
  // msg merely points to this buffer, to sig_buf and to launch_spec_b64. They must exist until
  // stream_message_encode has run the callbacks that read them.
  MsgBuffer key_buf{pub_key_size, pub_key};
  msg.big.ecdh_pub_key.funcs.encode = msg_encode_buffer;
  msg.big.ecdh_pub_key.arg = &key_buf;
  MsgBuffer sig_buf{sig_size, sig};
  msg.big.ecdh_sig.funcs.encode = msg_encode_buffer;
  msg.big.ecdh_sig.arg = &sig_buf;

  uint8_t encoded[kBigBufferSize];
  size_t encoded_size = 0;
  if (!stream_message_encode(&msg, encoded, sizeof(encoded), &encoded_size)) {
    log_printf(connection->log, kLogError, "StreamConnection big protobuf encoding failed");
    return ErrorCode::Unknown;
  }
  // The smaller direction decides the piece size: with 1454 in and 1254 out, the first piece
  // carries 1254 - 76 = 1178 bytes.
  const uint32_t mtu = *session.mtu_in < *session.mtu_out ? *session.mtu_in : *session.mtu_out;
  return stream_connection_send_split(&connection->takion, kStreamConnectionMessageChannel, encoded,
                                      encoded_size, mtu);
}

// Expects state_mutex to be held, as handle_bang_phase does. The checks form a chain in which the
// first failure decides. state_finished becomes true only when the secret and both key streams
// exist, which is what lets run_stream go on to STREAM_INFO.
void stream_connection_handle_bang(StreamConnection* connection, const BangPayload* bang,
                                   const MsgFixedBuffer* ecdh_pub_key, const MsgFixedBuffer* ecdh_sig) {
  const Log* log = connection->log;
  log_printf(log, kLogInfo, "BANG received");
  // A repeated BANG must not replace key streams that handle_av already uses without state_mutex.
  if (connection->gkcrypt_local || connection->gkcrypt_remote) {
    log_printf(log, kLogWarning, "StreamConnection ignoring another bang: the key streams already exist");
  } else if (!bang->version_accepted) {
    log_printf(log, kLogError, "StreamConnection bang remote didn't accept version");
  } else if (!bang->encrypted_key_accepted) {
    log_printf(log, kLogError, "StreamConnection bang remote didn't accept encrypted key");
  } else if (!ecdh_pub_key || ecdh_pub_key->size == 0) {
    log_printf(log, kLogError, "StreamConnection didn't get remote ECDH pub key from bang");
  } else if (!ecdh_sig || ecdh_sig->size == 0) {
    log_printf(log, kLogError, "StreamConnection didn't get remote ECDH sig from bang");
  } else {
    // A secret can be left from an earlier BANG whose key streams could not be made; it is
    // released before the pointer is overwritten.
    free(connection->ecdh_secret);
    connection->ecdh_secret = static_cast<uint8_t*>(malloc(kEcdhSecretSize));
    if (!connection->ecdh_secret) {
      log_printf(log, kLogError, "StreamConnection failed to alloc ECDH secret memory");
    } else if (ecdh_derive_secret(connection->session.ecdh, connection->ecdh_secret, ecdh_pub_key->buf,
                                  ecdh_pub_key->size, connection->session.handshake_key, ecdh_sig->buf,
                                  ecdh_sig->size) != 0) {
      free(connection->ecdh_secret);
      connection->ecdh_secret = nullptr;
      log_printf(log, kLogError, "StreamConnection failed to derive secret from bang");
    } else if (stream_connection_init_crypt(connection) != 0) {
      log_printf(log, kLogError, "StreamConnection failed to init crypt after receiving bang");
    } else {
      connection->state_finished = true;
    }
  }
  cond_signal(&connection->state_cond);
}

// Makes both key streams before publishing either, so a failure leaves the connection and the
// Takion with none and returns 1. The index separates the directions: 2 for what we send, 3 for
// what the console sends, both from the same secret.
int stream_connection_init_crypt(StreamConnection* connection) {
  GKCrypt* local = new_gkcrypt(connection, 2);
  if (!local) {
    log_printf(connection->log, kLogError,
               "StreamConnection failed to initialize local GKCrypt with index 2");
    return 1;
  }
  GKCrypt* remote = new_gkcrypt(connection, 3);
  if (!remote) {
    log_printf(connection->log, kLogError,
               "StreamConnection failed to initialize remote GKCrypt with index 3");
    free_gkcrypt(local);
    return 1;
  }
  connection->gkcrypt_local = local;
  connection->gkcrypt_remote = remote;
  // The Takion borrows the pointers; the connection stays their owner and frees them in
  // stream_connection_fini.
  connection->takion.gkcrypt_local = local;
  connection->takion.gkcrypt_remote = remote;
  return 0;
}

// Does not take state_mutex, so it can be called while an AV packet is being handled as well as
// from other threads. While the Takion is not open, the report is dropped and Uninitialized
// returned.
ErrorCode stream_connection_send_corrupt_frame(StreamConnection* connection, uint16_t first, uint16_t last) {
  log_printf(connection->log, kLogWarning, "StreamConnection reporting corrupt frame(s) from %u to %u",
             static_cast<unsigned>(first), static_cast<unsigned>(last));
  StreamMessage msg = StreamMessage_init_zero;
  msg.has_corrupt_frame = true;
  msg.corrupt_frame.start = first;
  msg.corrupt_frame.end = last;
  EncodedMessage encoded;
  if (!encode_message(connection, &msg, kStreamMessageCorruptFrame, &encoded,
                      "StreamConnection corrupt frame protobuf encoding failed"))
    return ErrorCode::Unknown;
  return send_while_open(connection, kStreamConnectionVideoChannel, encoded);
}

// The request consists of its type, without a payload, and passes the same gate as the
// corrupt-frame report.
ErrorCode stream_connection_send_idr_request(StreamConnection* connection) {
  log_printf(connection->log, kLogInfo, "StreamConnection requesting IDR frame");
  StreamMessage msg = StreamMessage_init_zero;
  EncodedMessage encoded;
  if (!encode_message(connection, &msg, kStreamMessageIdrRequest, &encoded,
                      "StreamConnection IDR request protobuf encoding failed"))
    return ErrorCode::Unknown;
  return send_while_open(connection, kStreamConnectionVideoChannel, encoded);
}

}  // namespace core
