// The control channel's messages: what the console sends and how the client reacts, the feature
// requests that follow the session id, and the fallback session id.
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console_link/core/base/base64.h"
#include "console_link/core/base/byte_order.h"
#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/base/random_bytes.h"
#include "console_link/core/session/ctrl.h"
#include "console_link/core/session/ctrl_messages.h"
#include "console_link/core/session/session.h"

namespace core {

namespace {

// Counted with the leading prefix byte, so the shortest accepted id has 24 characters.
constexpr size_t kSessionIdMinPayload = 25;
// The first length that is refused: ids of up to 78 characters pass, which with the terminator
// take 79 bytes of the session's buffer.
constexpr size_t kSessionIdMaxChars = 79;
constexpr uint8_t kSessionIdPrefix = 0x4a;  // "J"
constexpr size_t kFallbackRandomSize = 48;
// Includes the terminator, so the seconds may take up to 15 digits.
constexpr size_t kFallbackTimeSize = 16;
// Base64 turns each 3 bytes into 4 characters: 48 random bytes give 64, plus the terminator. With
// 15 digits in front the fallback id needs 80 bytes at most.
constexpr size_t kFallbackBase64Size = 65;
// Each minimum is also the offset at which the text starts; the big-endian length field lies
// inside that fixed part.
constexpr size_t kKeyboardOpenMin = 32;
constexpr size_t kKeyboardOpenLengthAt = 28;
constexpr size_t kKeyboardTextChangeMin = 40;
constexpr size_t kKeyboardTextChangeLengthAt = 8;

constexpr uint8_t kEnableKeyboardPayload[] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0xae,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kDualSenseFeaturesPayload[] = {0xa0, 0xab, 0x51, 0xbd, 0xd1, 0x7e, 0x00, 0x00,
                                                 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00};
constexpr uint8_t kEnableDualSensePayload[] = {0x00, 0x40, 0x00};
constexpr uint8_t kKeyboardOnPayload[] = {0x01};
constexpr uint8_t kToggleMicMutePayload[] = {0x00, 0x01, 0x01, 0x59};
constexpr uint8_t kFeaturesDonePayload[] = {0x00, 0x00, 0x00, 0x00};

// Sends an event without the Ctrl mutex, so the callback may call back into the session.
void send_event_unlocked(Ctrl* ctrl, const SessionEvent* event) {
  mutex_unlock(&ctrl->mutex);
  // While the mutex is open other threads may ask for a stop, hand over a PIN or queue a message,
  // so a caller must not rely on guarded fields it read before this call.
  session_send_event(ctrl->session, event);
  mutex_lock(&ctrl->mutex);
}

// The feature requests without the Ctrl mutex: a send may wait seconds for room in a full socket,
// and ctrl_goto_bed, ctrl_stop and the PIN hand-over must not wait behind it.
void enable_features_unlocked(Ctrl* ctrl) {
  mutex_unlock(&ctrl->mutex);
  // The result is dropped: a failed feature request does not undo the session id that was just
  // stored.
  ctrl_enable_features(ctrl);
  mutex_lock(&ctrl->mutex);
}

// Passes the console's request on to the thread waiting on state_cond. The Ctrl mutex is already
// held here, so taking the state mutex second keeps the lock order.
void handle_login_pin_request(Ctrl* ctrl, size_t payload_size) {
  Session* session = ctrl->session;
  if (payload_size != 0) {
    log_printf(session->log, kLogWarning, "Ctrl received Login PIN request with non-empty payload");
  }
  log_printf(session->log, kLogInfo, "Ctrl received Login PIN request");
  // Remembered on the control thread's side so that handle_login can tell a refused PIN that was
  // asked for from a stray refusal.
  ctrl->login_pin_requested = true;
  mutex_lock(&session->state_mutex);
  if (session->ctrl_session_id_received) {
    // A PIN request once the session id has come ends the session.
    session->quit_reason = QuitReason::CtrlUnknown;
    session->ctrl_failed = true;
  } else {
    session->ctrl_login_pin_requested = true;
  }
  // Both outcomes change something the session may be waiting for, so the signal is given in
  // either case, while the state mutex still protects the change.
  cond_signal(&session->state_cond);
  mutex_unlock(&session->state_mutex);
}

// Ends or repeats the PIN exchange according to the first payload byte. A longer payload is only
// warned about and its first byte still counts; an empty one has no byte to read and is dropped.
void handle_login(Ctrl* ctrl, const uint8_t* payload, size_t payload_size) {
  Session* session = ctrl->session;
  if (payload_size != 1) {
    log_printf(session->log, kLogWarning, "Ctrl received Login message with payload of size %#llx",
               static_cast<unsigned long long>(payload_size));
    if (payload_size == 0) return;
  }
  switch (payload[0]) {
    case 0:
      log_printf(session->log, kLogInfo, "Ctrl received Login message: success");
      // The exchange is over; a later "PIN incorrect" without a new request is then logged and
      // goes no further.
      ctrl->login_pin_requested = false;
      break;
    case 1:
      log_printf(session->log, kLogInfo, "Ctrl received Login message: PIN incorrect");
      if (ctrl->login_pin_requested) {
        log_printf(session->log, kLogInfo, "Ctrl requesting PIN from Session again");
        mutex_lock(&session->state_mutex);
        // Raises the same flag as the first request, so the session asks again through the same
        // path. login_pin_requested stays set, which allows any number of wrong attempts.
        session->ctrl_login_pin_requested = true;
        cond_signal(&session->state_cond);
        mutex_unlock(&session->state_mutex);
      } else {
        log_printf(session->log, kLogWarning, "Ctrl Login PIN incorrect message, but PIN was not requested");
      }
      break;
    default:
      log_printf(session->log, kLogInfo, "Ctrl received Login message with state: %#x", payload[0]);
      break;
  }
}

// Whether the id (the payload after its first byte) is acceptable; logs why not.
bool session_id_valid(const Log* log, const uint8_t* payload, size_t payload_size) {
  // Needs a payload of at least one byte, or the subtraction would wrap; handle_session_id calls
  // this only with two or more.
  const size_t id_size = payload_size - 1;
  if (id_size >= kSessionIdMaxChars) {
    log_printf(log, kLogError, "Received Session Id is too long");
    return false;
  }
  if (payload_size < kSessionIdMinPayload) {
    log_printf(log, kLogError, "Received Session Id is too short");
    return false;
  }
  // Starts at 1 because byte 0 is the prefix, which the caller looks at. Explicit ASCII ranges
  // keep the result independent of the locale.
  for (size_t i = 1; i < payload_size; i++) {
    const uint8_t c = payload[i];
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !letter) {
      log_printf(log, kLogError, "Ctrl received Session Id contains invalid characters");
      return false;
    }
  }
  return true;
}

// The id is a secret: lines name its length, never its text.
void handle_session_id(Ctrl* ctrl, const uint8_t* payload, size_t payload_size) {
  Session* session = ctrl->session;
  mutex_lock(&session->state_mutex);
  // The flag is set by this handler and by the fallback alike, so an id arriving after the
  // fallback was stored counts as a repeat: the stored id stays, and only the feature requests are
  // sent again.
  const bool already = session->ctrl_session_id_received;
  mutex_unlock(&session->state_mutex);
  if (already) {
    log_printf(session->log, kLogWarning, "Received another Session Id Message");
    enable_features_unlocked(ctrl);
    return;
  }

  bool valid = false;
  if (payload_size <= 1) {
    // Only the payload's own zero or one byte is shown.
    char shown[2] = {payload_size == 1 ? static_cast<char>(payload[0]) : '\0', '\0'};
    log_printf(session->log, kLogError, "Invalid Session Id \"%s\" received", shown);
  } else {
    // An unexpected prefix only earns a warning. The id behind it can still be accepted, since
    // session_id_valid judges just the length and the characters.
    if (payload[0] != kSessionIdPrefix) {
      log_printf(session->log, kLogWarning, "Received presumably invalid Session Id: %zu bytes",
                 payload_size);
    }
    valid = session_id_valid(session->log, payload, payload_size);
  }

  if (valid) {
    const size_t id_size = payload_size - 1;
    mutex_lock(&session->state_mutex);
    // Text, terminator and flag change under one hold of the state mutex, so a waiter that sees
    // the flag set also sees the complete id. The prefix byte is left out.
    std::memcpy(session->session_id, payload + 1, id_size);
    session->session_id[id_size] = '\0';
    session->ctrl_session_id_received = true;
    cond_signal(&session->state_cond);
    mutex_unlock(&session->state_mutex);
    log_printf(session->log, kLogInfo, "Ctrl received valid Session Id: %zu characters", id_size);
  } else {
    // A refused id does not end the session: a locally made one takes its place. If that fails
    // too, the received flag stays clear and nobody is signalled.
    ctrl_set_fallback_session_id(ctrl);
  }
  // Sent after a valid and after a refused id, with the state mutex already released.
  enable_features_unlocked(ctrl);
}

// 0x0021 and 0x0024: the text as far as the payload holds it (a longer announced length is cut).
void handle_keyboard_text(Ctrl* ctrl, SessionEventType type, const uint8_t* payload, size_t payload_size) {
  Session* session = ctrl->session;
  const bool open = type == SessionEventType::KeyboardOpen;
  // Rejecting anything shorter makes the length field readable and keeps payload_size - minimum
  // below from wrapping.
  const size_t minimum = open ? kKeyboardOpenMin : kKeyboardTextChangeMin;
  if (payload_size < minimum) {
    log_printf(
        session->log, kLogError,
        open ? "Ctrl received invalid message keyboard open with payload size %zu while expected size is at "
               "least %zu"
             : "Ctrl received invalid message keyboard text change with payload size %zu while expected size "
               "is at least %zu",
        payload_size, minimum);
    return;
  }
  // Held in 64 bits, so the length + 1 of the allocation cannot wrap even for an announced length
  // of 0xffffffff.
  uint64_t length = read_be32(payload + (open ? kKeyboardOpenLengthAt : kKeyboardTextChangeLengthAt));
  // For a 40-byte keyboard-open message announcing 100 bytes, 40 - 32 = 8 bytes are really there,
  // and 8 are copied.
  if (length > payload_size - minimum) length = payload_size - minimum;
  char* text = nullptr;
  if (length > 0) {
    // The wire text has no terminator, hence the extra byte. When the allocation fails the event
    // still goes out with a null text, the same as for an empty text.
    text = static_cast<char*>(std::malloc(length + 1));
    if (text) {
      std::memcpy(text, payload + minimum, length);
      text[length] = '\0';
    }
  }
  SessionEvent event{};
  event.type = type;
  event.keyboard.text = text;
  send_event_unlocked(ctrl, &event);
  // The text lives only until the callback returns; a receiver that wants it longer has to copy
  // it.
  std::free(text);
}

// Works with handle_content_blocked as a small state machine. A 1 here arms it, and a block
// message is honoured only while armed. A 0 disarms it and reports that the stream can display,
// but is ignored as long as content_blocked is set.
void handle_display_state(Ctrl* ctrl, const uint8_t* payload, size_t payload_size) {
  if (payload_size == 0) return;
  if (payload[0] == 1) {
    ctrl->display_armed = true;
  } else if (payload[0] == 0 && !ctrl->content_blocked) {
    ctrl->display_armed = false;
    log_printf(ctrl->session->log, kLogInfo, "Ctrl received message that the stream can now display.");
    ctrl_report_content_blocked(ctrl, false);
  }
}

void handle_content_blocked(Ctrl* ctrl, const uint8_t* payload, size_t payload_size) {
  // The size is tested first, so shorter payloads are never indexed.
  const bool unblock_pair = payload_size == 2 && payload[0] == 0x01 && payload[1] == 0xff;
  // Reports only the change into the blocked state; repeated block messages find content_blocked
  // set and do nothing.
  if (ctrl->display_armed && !ctrl->content_blocked && !unblock_pair) {
    ctrl->content_blocked = true;
    ctrl_report_content_blocked(ctrl, true);
    log_printf(
        ctrl->session->log, kLogInfo,
        "Ctrl received message that the stream can't display due to displaying some content that can't be "
        "streamed.");
  }
  // The pair 01 ff lifts the block without telling the session; that follows with the next display
  // state 0. display_armed stays set, so a new block message before then is reported again.
  if (ctrl->content_blocked && unblock_pair) ctrl->content_blocked = false;
}

void handle_stream_switch_ack(Ctrl* ctrl, size_t payload_size) {
  Session* session = ctrl->session;
  if (payload_size != 0) {
    log_printf(session->log, kLogWarning,
               "Ctrl received Switch to Stream Connection Ack with non-empty payload");
  }
  mutex_lock(&session->state_mutex);
  // Read under the state mutex, which is released again before session_ack_stream_switch is
  // called.
  const bool already = session->stream_switch_acked;
  mutex_unlock(&session->state_mutex);
  if (already) {
    log_printf(session->log, kLogInfo, "Received an extra stream connection switch ACK, ignoring...");
  } else {
    session_ack_stream_switch(session);
  }
}

void handle_heartbeat(Ctrl* ctrl, size_t payload_size) {
  const Log* log = ctrl->session->log;
  if (payload_size != 0)
    log_printf(log, kLogWarning, "Ctrl received Heartbeat request with non-empty payload");
  log_printf(log, kLogInfo, "Ctrl received Heartbeat, sending reply");
  // Without the Ctrl mutex, as every send of the control thread.
  mutex_unlock(&ctrl->mutex);
  ctrl_message_send(ctrl, kCtrlMsgHeartbeatReply, nullptr, 0);
  mutex_lock(&ctrl->mutex);
  // Stamped after the send and whatever its result. The first stamp also takes the field away from
  // 0, its mark for "no heartbeat yet".
  ctrl->heartbeat_last_ms = time_now_monotonic_us() / 1000;
}

}  // namespace

// Routes by type and leaves size checks to the handlers, since a console message may be shorter
// than its type suggests. Types that the client itself sends, such as 0x0036, have no case and end
// in the default branch.
void ctrl_message_received(Ctrl* ctrl, uint16_t type, uint8_t* payload, size_t payload_size) {
  switch (type) {
    case kCtrlMsgDisplayState:
      handle_display_state(ctrl, payload, payload_size);
      return;
    case kCtrlMsgLoginPinRequest:
      handle_login_pin_request(ctrl, payload_size);
      return;
    case kCtrlMsgLogin:
      handle_login(ctrl, payload, payload_size);
      return;
    case kCtrlMsgContentBlocked:
      handle_content_blocked(ctrl, payload, payload_size);
      return;
    case kCtrlMsgKeyboardOpen:
      handle_keyboard_text(ctrl, SessionEventType::KeyboardOpen, payload, payload_size);
      return;
    case kCtrlMsgKeyboardTextChange:
      handle_keyboard_text(ctrl, SessionEventType::KeyboardTextChange, payload, payload_size);
      return;
    case kCtrlMsgKeyboardCloseRemote: {
      SessionEvent event{};
      event.type = SessionEventType::KeyboardRemoteClose;
      send_event_unlocked(ctrl, &event);
      return;
    }
    case kCtrlMsgSessionId:
      handle_session_id(ctrl, payload, payload_size);
      return;
    case kCtrlMsgStreamSwitchAck:
      handle_stream_switch_ack(ctrl, payload_size);
      return;
    case kCtrlMsgHeartbeatRequest:
      handle_heartbeat(ctrl, payload_size);
      return;
    default:
      log_printf(ctrl->session->log, kLogWarning, "Ctrl received message of unknown type %#x", type);
      log_hexdump(ctrl->session->log, kLogWarning, payload, payload_size);
      return;
  }
}

// Sends up to seven messages in a fixed order: two for DualSense, two for the keyboard, the
// microphone message twice, and the closing 0x0910. An earlier failure is not returned and does
// not stop the rest. Call it without the Ctrl mutex, because each send may block.
ErrorCode ctrl_enable_features(Ctrl* ctrl) {
  Session* session = ctrl->session;
  if (session->enable_dualsense) {
    log_printf(session->log, kLogInfo, "Enabling DualSense features");
    ctrl_message_send(ctrl, kCtrlMsgEnableDualSense, kEnableDualSensePayload,
                      sizeof(kEnableDualSensePayload));
    ctrl_message_send(ctrl, kCtrlMsgDualSenseFeatures, kDualSenseFeaturesPayload,
                      sizeof(kDualSenseFeaturesPayload));
  }
  if (session->enable_keyboard) {
    log_printf(session->log, kLogInfo, "Enabling Keyboard");
    ctrl_message_send(ctrl, kCtrlMsgEnableKeyboard, kEnableKeyboardPayload, sizeof(kEnableKeyboardPayload));
    ctrl_message_send(ctrl, kCtrlMsgKeyboardOn, kKeyboardOnPayload, sizeof(kKeyboardOnPayload));
  }
  // Both passes send the same payload; a failure of the first does not skip the second.
  for (int i = 0; i < 2; i++) {
    log_printf(session->log, kLogVerbose, "Ctrl sending toggle microphone mute message: %s", "mute");
    if (ctrl_message_send(ctrl, kCtrlMsgToggleMicMute, kToggleMicMutePayload,
                          sizeof(kToggleMicMutePayload)) != ErrorCode::Success) {
      log_printf(session->log, kLogError, "Failed to toggle mic mute");
    }
  }
  return ctrl_message_send(ctrl, kCtrlMsgFeaturesDone, kFeaturesDonePayload, sizeof(kFeaturesDonePayload));
}

// Builds the id in a local buffer and takes the state mutex only to store it, so nobody waits on
// the random generator. At 86400 seconds the id is "86400" followed by 64 Base64 characters, 69 in
// all.
ErrorCode ctrl_set_fallback_session_id(Ctrl* ctrl) {
  Session* session = ctrl->session;
  char id[kSessionIdSize];
  const long long seconds = static_cast<long long>(time_now_monotonic_us() / 1000000);
  const int time_len = std::snprintf(id, kFallbackTimeSize, "%lld", seconds);
  // snprintf returns the length it wanted to write, so a value of 16 or more means the digits were
  // cut.
  if (time_len < 0 || static_cast<size_t>(time_len) >= kFallbackTimeSize) {
    log_printf(session->log, kLogInfo, "Error writing time to fallback session id");
    return ErrorCode::Unknown;
  }
  uint8_t random[kFallbackRandomSize];
  ErrorCode err = random_bytes(random, sizeof(random));
  if (err != ErrorCode::Success) {
    log_printf(session->log, kLogError,
               "Couldn't generate random bytes to use for fallback session Id with error: %s.",
               error_code_string(err));
    return err;
  }
  // Writing starts on the terminator left by snprintf, which joins the two parts into one string.
  err = base64_encode(random, sizeof(random), id + time_len, kFallbackBase64Size);
  if (err != ErrorCode::Success) {
    log_printf(session->log, kLogError,
               "Couldn't base64 encode rand_bytes for fallback session Id with error: %s",
               error_code_string(err));
    return err;
  }

  mutex_lock(&session->state_mutex);
  // Checked under the same lock that stores the id, so a real id that came in during the
  // preparation is not overwritten. That case still returns Success, because the session has an
  // id.
  if (session->ctrl_session_id_received) {
    log_printf(session->log, kLogWarning, "Aleady received session Id don't need fallback.");
  } else {
    std::memcpy(session->session_id, id, sizeof(id));
    session->ctrl_session_id_received = true;
    log_printf(session->log, kLogInfo, "Ctrl set fallback session Id of %zu characters", std::strlen(id));
    cond_signal(&session->state_cond);
  }
  mutex_unlock(&session->state_mutex);
  return ErrorCode::Success;
}

}  // namespace core
