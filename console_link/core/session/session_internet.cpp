// The session thread's steps on the internet path.
#include "console_link/core/session/session_internet.h"

#include <openssl/crypto.h>

#include <cstring>

#include "console_link/core/crypto/rp_version.h"
#include "console_link/core/internet/holepunch_offer.h"
#include "console_link/core/internet/holepunch_punch.h"
#include "console_link/core/internet/holepunch_session.h"
#include "console_link/core/internet/http_recv.h"
#include "console_link/core/internet/rudp.h"
#include "console_link/core/regist/regist.h"
#include "console_link/core/session/session.h"

namespace core {
namespace {

// Carries a session over the internet path in a fixed order: transport and registration, session
// request, data hole punching, then the switch to the stream connection. Other threads report back
// by setting flags in Session under state_mutex and signalling state_cond, and the session thread
// waits on predicates over those flags. The start, punching and switch steps are entered with
// state_mutex held and drop it around blocking calls, so should_stop has to be read again after
// each gap. The two request steps touch no guarded field and are called with the mutex released.
bool check_regist_done(void* user) {
  auto* session = static_cast<Session*>(user);
  return session->should_stop || session->ctrl_failed || session->psn_regist_succeeded;
}

// Evaluated under the state mutex. A stop or a control channel failure also ends the wait, so the
// waiter has to look at the flags afterwards to learn which of the three it was.
bool check_switch_ack(void* user) {
  auto* session = static_cast<Session*>(user);
  return session->should_stop || session->ctrl_failed || session->stream_switch_acked;
}

// What a failed or canceled registration does to the session; takes the state mutex.
void end_session_for_regist(Session* session) {
  // The reason and should_stop change under one lock. session_internet_start fills in Stopped just
  // when the reason is still None, so PsnRegistFailed survives there.
  mutex_lock(&session->state_mutex);
  session->quit_reason = QuitReason::PsnRegistFailed;
  session->should_stop = true;
  mutex_unlock(&session->state_mutex);
  cond_signal(&session->state_cond);
}

// Reports the data connection's hole punching, without the state mutex (the user's callback may
// call into the session).
void send_data_hole_event(Session* session, uint8_t finished) {
  SessionEvent event{};
  event.type = SessionEventType::HolepunchData;
  event.data_holepunch.finished = finished;
  // The caller holds the mutex on entry and again on return, but session fields may have changed
  // while the callback ran.
  mutex_unlock(&session->state_mutex);
  session_send_event(session, &event);
  mutex_lock(&session->state_mutex);
}

}  // namespace

// Runs on the registration's thread and takes the state mutex itself, so session_internet_start
// must not hold it while joining that thread. On success the success flag is raised last, after
// the keys are stored and the events are sent.
void session_on_psn_regist_event(const RegistEvent* event, void* user) {
  auto* session = static_cast<Session*>(user);
  if (event->type != RegistEventType::Succeeded) {
    log_printf(session->log, kLogInfo,
               event->type == RegistEventType::Canceled ? "PSN regist was canceled, exiting..."
                                                        : "PSN regist failed, exiting...");
    end_session_for_regist(session);
    return;
  }
  const RegisteredHost* host = event->registered_host;
  // The extra zeroed byte terminates the text even when the nickname fills its whole field.
  char nickname[sizeof host->console_nickname + 1] = {};
  std::memcpy(nickname, host->console_nickname, sizeof host->console_nickname);
  log_printf(session->log, kLogInfo, "%s successfully registered for Remote Play", nickname);
  // auto_regist and ps5 are set before the thread starts and never change.
  if (session->auto_regist) {
    SessionEvent done{};
    done.type = SessionEventType::RegistDone;
    done.registered_host = *host;
    session_send_event(session, &done);
    // The event held a copy of the registered host, keys included. OPENSSL_cleanse is used because
    // a plain memset of a dying local may be optimised away.
    OPENSSL_cleanse(&done, sizeof done);
  }
  mutex_lock(&session->state_mutex);
  // The keys are in place before psn_regist_succeeded is raised below, so a thread that sees the
  // flag also sees the keys for its session request.
  std::memcpy(session->rp_key, host->rp_key, sizeof session->rp_key);
  std::memcpy(session->regist_key, host->regist_key, sizeof session->regist_key);
  mutex_unlock(&session->state_mutex);
  if (!session->ps5 && !session->auto_regist) {
    SessionEvent named{};
    named.type = SessionEventType::ServerNickname;
    std::memcpy(named.server_nickname.nickname, host->console_nickname,
                sizeof named.server_nickname.nickname);
    session_send_event(session, &named);
  }
  mutex_lock(&session->state_mutex);
  // Raised after the events above, so a wait that ends through this flag cannot let the session
  // run ahead of their callbacks.
  session->psn_regist_succeeded = true;
  mutex_unlock(&session->state_mutex);
  cond_signal(&session->state_cond);
}

bool session_internet_start(Session* session, uint64_t regist_timeout_ms) {
  const Log* log = session->log;
  session->rudp =
      rudp_init(holepunch_session_socket(session->holepunch_session, HolepunchPortType::Ctrl), log);
  if (session->rudp == nullptr) {
    log_printf(log, kLogError, "Initializing rudp failed");
    if (session->should_stop) {
      session->quit_reason = QuitReason::Stopped;
      return false;
    }
    return true;
  }

  // psn and regist live on this stack frame and info points to psn. Both stay valid because the
  // registration is stopped and finalised before the function returns.
  const HolepunchRegistInfo psn = holepunch_session_regist_info(session->holepunch_session);
  RegistInfo info{};
  info.target = session->ps5 ? kTargetPs5V1 : kTargetPs4V10;
  std::memcpy(info.psn_account_id, session->psn_account_id, sizeof info.psn_account_id);
  info.holepunch_regist_info = &psn;
  info.rudp = session->rudp;
  Regist regist{};
  // The registration's callback takes the state mutex.
  mutex_unlock(&session->state_mutex);
  const ErrorCode started = regist_start(&regist, log, &info, session_on_psn_regist_event, session);
  mutex_lock(&session->state_mutex);
  if (started != ErrorCode::Success) {
    // Nothing would report an outcome: the registration has failed.
    log_printf(log, kLogError, "PSN regist failed to start: %s", error_code_string(started));
    session->quit_reason = QuitReason::PsnRegistFailed;
    session->should_stop = true;
  } else {
    // The wait's own result is dropped. The decision below reads should_stop after the
    // registration has been joined, so an outcome that arrives just as the time runs out still
    // counts.
    cond_timedwait_pred(&session->state_cond, &session->state_mutex, regist_timeout_ms, check_regist_done,
                        session);
  }
  // Joining the registration's thread waits for its callback, which takes the state mutex.
  mutex_unlock(&session->state_mutex);
  regist_stop(&regist);
  regist_fini(&regist);
  mutex_lock(&session->state_mutex);
  if (session->should_stop) {
    // A failed registration has already stored PsnRegistFailed, which is kept; a plain stop leaves
    // None, which becomes Stopped.
    if (session->quit_reason == QuitReason::None) session->quit_reason = QuitReason::Stopped;
    return false;
  }
  return true;
}

ErrorCode session_request_rudp_start(Session* session, uint16_t* counter) {
  log_printf(session->log, kLogInfo, "SESSION START THREAD - Starting RUDP session");
  RudpHandshakeStep failed_step;
  // failed_step is read just on failure, to choose the log text. The quit reason is left to
  // session_request, which holds the mutex again by then.
  const ErrorCode err = rudp_handshake(session->rudp, counter, &failed_step);
  if (err != ErrorCode::Success) {
    log_printf(session->log, kLogError,
               failed_step == RudpHandshakeStep::Init ? "SESSION START THREAD - Failed to init rudp"
                                                      : "SESSION START THREAD - Failed to pass rudp cookie");
  }
  return err;
}

ErrorCode session_request_rudp_exchange(Session* session, uint16_t* counter, const char* request,
                                        size_t request_size, char* buf, size_t buf_size, size_t* header_size,
                                        size_t* received_size) {
  // The counter continues from the handshake, and its value after the exchange is the one
  // rudp_finish needs.
  const ErrorCode err = http_recv_http_header_rudp(session->rudp, session->log, counter,
                                                   reinterpret_cast<const uint8_t*>(request), request_size,
                                                   buf, buf_size, header_size, received_size);
  if (err != ErrorCode::Success) return err;
  // The answer's header is already in buf at this point, so a failed finish costs the request
  // nothing and is merely logged.
  if (rudp_finish(session->rudp, *counter) != ErrorCode::Success)
    log_printf(session->log, kLogWarning, "SESSION START THREAD - Failed to finish rudp, continuing...");
  return ErrorCode::Success;
}

bool session_punch_data_hole(Session* session, int* data_sock) {
  const Log* log = session->log;
  HolepunchSession* holepunch = session->holepunch_session;
  *data_sock = -1;
  if (session->should_stop) {
    session->quit_reason = QuitReason::Stopped;
    return false;
  }
  // From here session_stop cancels the hole punching's waits.
  session->data_hole_punching = true;
  // The offer blocks, and session_stop needs the state mutex to get through meanwhile.
  mutex_unlock(&session->state_mutex);
  const ErrorCode offered = holepunch_session_create_offer(holepunch);
  mutex_lock(&session->state_mutex);
  // Stays Canceled when the offer failed and a stop was requested: the punching is then skipped,
  // and the failure branch below reports Stopped.
  ErrorCode punched = ErrorCode::Canceled;
  if (offered != ErrorCode::Success) {
    log_printf(log, kLogError, "!! Failed to create offer msg for data connection");
  }
  // A failed offer leaves no pending offer, so the hole punching fails at once.
  if (offered == ErrorCode::Success || !session->should_stop) {
    log_printf(log, kLogInfo, "Punching hole for data connection");
    send_data_hole_event(session, 0);
    mutex_unlock(&session->state_mutex);
    punched = holepunch_session_punch_holes(holepunch, HolepunchPortType::Data);
    mutex_lock(&session->state_mutex);
    if (punched != ErrorCode::Success)
      log_printf(log, kLogError, "!! Failed to punch hole for data connection.");
  }
  // Cleared under the state mutex before the cancel flag is reset, so a later stop no longer aims
  // at the hole punching.
  session->data_hole_punching = false;
  if (session->should_stop) {
    // A cancel that session_stop set after the last wait would end the record's next wait (the
    // finalisation's).
    mutex_lock(&holepunch->flag_mutex);
    // flag_mutex is taken while the state mutex is held. Code that needs both has to keep that
    // order.
    holepunch->cancel = false;
    mutex_unlock(&holepunch->flag_mutex);
  }
  // A stop that arrives after a successful punch is not reported here. The socket is still handed
  // over, and the caller closes it once it sees should_stop.
  if (punched != ErrorCode::Success) {
    if (session->should_stop) session->quit_reason = QuitReason::Stopped;
    return false;
  }
  log_printf(log, kLogInfo, ">> Punched hole for data connection!");
  // Points at the record's own slot. The descriptor is moved out under the record's mutex and the
  // slot becomes -1, so it has one owner and is closed once.
  int* punched_sock = holepunch_session_socket(holepunch, HolepunchPortType::Data);
  mutex_lock(&holepunch->state_mutex);
  *data_sock = *punched_sock;
  *punched_sock = -1;
  mutex_unlock(&holepunch->state_mutex);
  send_data_hole_event(session, 1);
  return true;
}

bool session_switch_to_stream_connection(Session* session, uint64_t timeout_ms) {
  const Log* log = session->log;
  mutex_unlock(&session->state_mutex);
  // Sent without the state mutex, because recording the acknowledgement needs it. An
  // acknowledgement that arrives before the wait below is not lost: the flag stays set and the
  // predicate finds it.
  const ErrorCode err = rudp_send_switch_to_stream_connection_message(session->rudp);
  mutex_lock(&session->state_mutex);
  if (err != ErrorCode::Success) {
    log_printf(log, kLogError, "Failed to send switch to stream connection message");
    return false;
  }
  cond_timedwait_pred(&session->state_cond, &session->state_mutex, timeout_ms, check_switch_ack, session);
  // A stop that ends the wait is a stop, not a missing acknowledgement.
  if (session->should_stop) {
    session->quit_reason = QuitReason::Stopped;
    return false;
  }
  // Reached after a timeout and after a control channel failure alike; the quit reason is left as
  // it was.
  if (!session->stream_switch_acked) {
    log_printf(log, kLogError, "Failed to receive switch to stream connection ack!");
    return false;
  }
  log_printf(log, kLogInfo, "Received Switch to Stream Connection Ack... Switching to Stream Connection now");
  return true;
}

}  // namespace core
