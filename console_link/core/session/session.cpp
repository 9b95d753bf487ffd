/*
 * Builds, stops and tears down the record of one console session and passes outside input into it.
 * The init call fills the record in and hands the stream connection a view made of pointers into
 * it, so values settled later reach the stream without another call. Stop, PIN entry and the
 * stream-switch acknowledgement set flags under state_mutex and then signal state_cond. Controller
 * input goes under the feedback sender's own mutex instead. Teardown destroys the mutexes and the
 * condition, so it comes last, after the session thread has been joined.
 */
#include "console_link/core/session/session.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "console_link/core/base/random_bytes.h"
#include "console_link/core/internet/holepunch_session.h"
#include "console_link/core/internet/rudp.h"
#include "console_link/core/session/senkusha.h"
#include "console_link/core/session/session_internet.h"

namespace core {

namespace {

// The device id: a fixed prefix, 16 random bytes, 6 zero bytes.
constexpr uint8_t kDeviceIdPrefix[10] = {0x00, 0x18, 0x00, 0x00, 0x00, 0x07, 0x00, 0x40, 0x00, 0x80};
constexpr size_t kDeviceIdRandomSize = 16;

// The profile a session without video asks for: 640 x 360, no frame rate, 2,000 kbit/s, H.264.
constexpr ConnectVideoProfile kNoVideoProfile{640, 360, 0, 2000, Codec::H264};

ErrorCode resolveHost(Session* session, const char* host) {
  if (!host) return ErrorCode::ParseAddr;
  addrinfo hints{};
  hints.ai_family = std::strchr(host, ':') ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  const int err = getaddrinfo(host, nullptr, &hints, &session->hostaddrinfos);
  if (err != 0) {
    // Teardown frees this list whenever it is non-null, so a failed lookup must leave it null.
    session->hostaddrinfos = nullptr;
    log_printf(session->log, kLogError, "Session failed to resolve host %s: %s", host, gai_strerror(err));
    return ErrorCode::ParseAddr;
  }
  return ErrorCode::Success;
}

// A failure before the session can be finalised releases the holepunch session it was given.
ErrorCode fail_before_fini(HolepunchSession* holepunch_session, ErrorCode err) {
  holepunch_session_fini(holepunch_session);
  return err;
}

}  // namespace

// Takes ownership of info->holepunch_session: every failing path releases it, either through
// fail_before_fini or through session_fini. After an error nothing is left for the caller to
// finalise, and a further session_fini would destroy the same mutex and condition twice.
ErrorCode session_init(Session* session, const SessionConnectInfo* info, const Log* log) {
  // The zeroed record is what lets session_fini run after a partial init: pointers not yet set are
  // null, and the last bytes of the device id are already 0.
  std::memset(static_cast<void*>(session), 0, sizeof(*session));
  session->log = log;
  session->quit_reason = QuitReason::None;
  session->target = info->ps5 ? kTargetPs5V1 : kTargetPs4V10;
  session->auto_regist = info->auto_regist;
  session->holepunch_session = info->holepunch_session;
  session->rudp = nullptr;
  session->dont_frag = true;
  session->timeouts = SessionTimeouts{kSessionRequestTimeoutMs,
                                      kSessionRequestTimeoutMs,
                                      kSessionRequestTimeoutMs,
                                      kSessionCtrlStartupTimeoutMs,
                                      nullptr,
                                      kSessionPsnRegistTimeoutMs,
                                      kSessionSwitchAckTimeoutMs};

  // Until both the control channel and the stream connection exist, session_fini can't be used,
  // because it finalises both. Each failure up to that point undoes by hand just the steps that
  // succeeded, in reverse order.
  ErrorCode err = cond_init(&session->state_cond);
  if (err != ErrorCode::Success) return fail_before_fini(info->holepunch_session, err);
  err = mutex_init(&session->state_mutex, false);
  if (err != ErrorCode::Success) {
    cond_fini(&session->state_cond);
    return fail_before_fini(info->holepunch_session, err);
  }
  err = stop_pipe_init(&session->stop_pipe);
  if (err != ErrorCode::Success) {
    mutex_fini(&session->state_mutex);
    cond_fini(&session->state_cond);
    return fail_before_fini(info->holepunch_session, err);
  }

  mutex_lock(&session->state_mutex);
  session->should_stop = false;
  session->ctrl_failed = false;
  session->ctrl_session_id_received = false;
  session->ctrl_login_pin_requested = false;
  session->login_pin_entered = false;
  session->psn_regist_succeeded = false;
  session->stream_switch_acked = false;
  session->login_pin = nullptr;
  session->login_pin_size = 0;
  session->senkusha = nullptr;
  mutex_unlock(&session->state_mutex);

  err = ctrl_init(&session->ctrl, session);
  if (err != ErrorCode::Success) {
    log_printf(log, kLogError, "Ctrl init failed");
  } else {
    // The view is taken before the host, video profile and flags are filled in below. That works
    // because it stores the addresses of those fields, not their present values.
    err = stream_connection_init(&session->stream_connection, session_stream_view(session),
                                 info->packet_loss_max);
    if (err != ErrorCode::Success) {
      log_printf(log, kLogError, "StreamConnection init failed");
      ctrl_fini(&session->ctrl);
    }
  }
  if (err != ErrorCode::Success) {
    stop_pipe_fini(&session->stop_pipe);
    mutex_fini(&session->state_mutex);
    cond_fini(&session->state_cond);
    return fail_before_fini(info->holepunch_session, err);
  }

  // With a holepunch session no host is resolved and no registration keys are copied; the account
  // id is taken instead, and hostaddrinfos stays null. Without one, info must supply the host and
  // both keys.
  if (session->holepunch_session) {
    std::memcpy(session->psn_account_id, info->psn_account_id, kPsnAccountIdSize);
  } else {
    err = resolveHost(session, info->host);
    if (err != ErrorCode::Success) {
      // From here on all parts are initialised, so the full teardown replaces the step-by-step
      // unwinding. It also releases the holepunch session, so fail_before_fini must not be used as
      // well.
      session_fini(session);
      return err;
    }
    std::memcpy(session->regist_key, info->regist_key, kSessionKeySize);
    std::memcpy(session->rp_key, info->rp_key, kSessionKeySize);
  }

  controller_state_set_idle(&session->controller_state);
  session->ps5 = info->ps5;
  // The layout is 10 prefix bytes at offset 0 and 16 random bytes at offset 10; the 6 bytes from
  // offset 26 on keep the zeros of the memset, 32 in all.
  std::memcpy(session->device_id, kDeviceIdPrefix, sizeof(kDeviceIdPrefix));
  // A device id without its random part would be the same for every client; refuse to go on.
  err = random_bytes(session->device_id + sizeof(kDeviceIdPrefix), kDeviceIdRandomSize);
  if (err != ErrorCode::Success) {
    log_printf(log, kLogError, "Session failed to generate a device id");
    session_fini(session);
    return err;
  }

  session->connect_video_profile =
      (info->stream_flags & kStreamFlagNoVideo) ? kNoVideoProfile : info->video_profile;
  session->stream_flags = info->stream_flags;
  session->video_profile_auto_downgrade = info->video_profile_auto_downgrade;
  session->enable_keyboard = info->enable_keyboard;
  session->enable_dualsense = info->enable_dualsense;
  session->request_idr_on_fec_failure = info->request_idr_on_fec_failure;
  return ErrorCode::Success;
}

// Accepts null, but otherwise needs a record whose init got past the control channel and the
// stream connection. No other thread may still use the session, since the mutex and condition they
// would wait on are destroyed here.
void session_fini(Session* session) {
  if (!session) return;
  mutex_lock(&session->state_mutex);
  std::free(session->login_pin);
  session->login_pin = nullptr;
  session->login_pin_size = 0;
  std::free(session->quit_reason_str);
  session->quit_reason_str = nullptr;
  mutex_unlock(&session->state_mutex);

  // The stream connection goes first among the parts because its view points into this record,
  // including the ecdh state released right after it.
  stream_connection_fini(&session->stream_connection);
  ecdh_fini(&session->ecdh);
  ctrl_fini(&session->ctrl);
  rudp_fini(session->rudp);
  session->rudp = nullptr;
  holepunch_session_fini(session->holepunch_session);
  session->holepunch_session = nullptr;
  stop_pipe_fini(&session->stop_pipe);
  cond_fini(&session->state_cond);
  mutex_fini(&session->state_mutex);
  if (session->hostaddrinfos) freeaddrinfo(session->hostaddrinfos);
  session->hostaddrinfos = nullptr;
  session->hostaddrinfo_selected = nullptr;
}

// Callable while the session thread runs. That thread may be blocked in different places, so each
// kind of wait gets its own wake-up: the stop pipe, the probe, the hole punching, the condition
// and finally the stream connection.
ErrorCode session_stop(Session* session) {
  mutex_lock(&session->state_mutex);
  // Set before any wake-up, so a thread that wakes and takes the mutex finds the flag already
  // true.
  session->should_stop = true;
  stop_pipe_stop(&session->stop_pipe);
  // The probe runs without the state mutex; it is registered under it, so it cannot end meanwhile.
  if (session->senkusha) senkusha_stop(session->senkusha);
  if (session->data_hole_punching) holepunch_session_cancel(session->holepunch_session);
  cond_signal(&session->state_cond);
  mutex_unlock(&session->state_mutex);
  // Called after state_mutex is released, so the two locks of session and stream connection are
  // not nested here.
  stream_connection_stop(&session->stream_connection);
  return ErrorCode::Success;
}

ErrorCode session_join(Session* session) {
  // Any join failure is reported as the single code Thread, whatever the underlying error was.
  return thread_join(&session->session_thread, nullptr) == ErrorCode::Success ? ErrorCode::Success
                                                                              : ErrorCode::Thread;
}

ErrorCode session_request_idr(Session* session) {
  return stream_connection_send_idr_request(&session->stream_connection);
}

ErrorCode session_goto_bed(Session* session) { return ctrl_goto_bed(&session->ctrl); }

// Keeps its own copy of the PIN, so the caller may reuse its buffer on return. The copy is made
// before locking, which keeps the allocation out of the locked section.
ErrorCode session_set_login_pin(Session* session, const uint8_t* pin, size_t pin_size) {
  // malloc(0) may return null, which would look like a lack of memory; asking for at least 1 byte
  // makes an empty PIN a valid entry of size 0.
  auto* copy = static_cast<uint8_t*>(std::malloc(pin_size > 0 ? pin_size : 1));
  if (!copy) return ErrorCode::Memory;
  if (pin_size > 0) std::memcpy(copy, pin, pin_size);
  ErrorCode err = mutex_lock(&session->state_mutex);
  if (err != ErrorCode::Success) {
    std::free(copy);
    return err;
  }
  std::free(session->login_pin);  // an earlier PIN the session thread has not taken yet
  session->login_pin = copy;
  session->login_pin_size = pin_size;
  // A flag of its own marks the entry, so a waiter need not judge by the size, which may be 0.
  session->login_pin_entered = true;
  mutex_unlock(&session->state_mutex);
  cond_signal(&session->state_cond);
  return ErrorCode::Success;
}

// The feedback sender's mutex guards both the stored state and the active flag, so the sender
// can't start or stop between the two steps, provided its owner changes the flag under the same
// mutex.
ErrorCode session_set_controller_state(Session* session, const ControllerState* state) {
  StreamConnection* connection = &session->stream_connection;
  const ErrorCode err = mutex_lock(&connection->feedback_sender_mutex);
  if (err != ErrorCode::Success) return err;
  // Stored even when no sender is active; the stream's view points at this field, so the latest
  // input can still be read from there later.
  session->controller_state = *state;
  if (connection->feedback_sender_active)
    feedback_sender_set_controller_state(&connection->feedback_sender, state);
  mutex_unlock(&connection->feedback_sender_mutex);
  return ErrorCode::Success;
}

void session_send_event(Session* session, const SessionEvent* event) {
  if (session->event_cb) session->event_cb(event, session->event_cb_user);
}

// Copies little more than addresses, so the session must stay at the same place in memory and
// outlive every user of the view.
StreamSessionView session_stream_view(Session* session) {
  StreamSessionView view{};
  view.log = session->log;
  // The address of the pointer, not the pointer itself: no address entry has been selected yet
  // when init builds the view.
  view.console_address = &session->hostaddrinfo_selected;
  view.target = &session->target;
  view.dont_frag = &session->dont_frag;
  view.stream_flags = &session->stream_flags;
  view.enable_dualsense = &session->enable_dualsense;
  view.request_idr_on_fec_failure = &session->request_idr_on_fec_failure;
  view.video_profile = &session->connect_video_profile;
  view.mtu_in = &session->mtu_in;
  view.mtu_out = &session->mtu_out;
  view.rtt_us = &session->rtt_us;
  view.session_id = session->session_id;
  view.handshake_key = session->handshake_key;
  view.rpcrypt = &session->rpcrypt;
  view.ecdh = &session->ecdh;
  view.controller_state = &session->controller_state;
  view.video_sink = &session->video_sink;
  view.audio_sink = &session->audio_sink;
  view.haptics_sink = &session->haptics_sink;
  // The lambda captures nothing; the session travels through event_user and comes back as the user
  // argument.
  view.send_event = [](void* user, const SessionEvent* event) {
    session_send_event(static_cast<Session*>(user), event);
  };
  view.event_user = session;
  return view;
}

// The flag is set under the mutex before the signal, so an acknowledgement that arrives before the
// session thread starts waiting is kept and not lost.
void session_ack_stream_switch(Session* session) {
  mutex_lock(&session->state_mutex);
  session->stream_switch_acked = true;
  mutex_unlock(&session->state_mutex);
  cond_signal(&session->state_cond);
}

}  // namespace core
