// The session thread on the local network: session request (with its protocol-version retries),
// payload keys, control channel startup and the login-PIN exchange, session id, network probe,
// handshake key and ECDH pair, stream connection, and the quit event as its last act.
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console_link/core/base/base64.h"
#include "console_link/core/base/http_message.h"
#include "console_link/core/base/random_bytes.h"
#include "console_link/core/base/socket_nonblock.h"
#include "console_link/core/base/socket_send.h"
#include "console_link/core/base/thread_start_hook.h"
#include "console_link/core/crypto/rp_version.h"
#include "console_link/core/internet/holepunch_session.h"
#include "console_link/core/internet/http_recv.h"
#include "console_link/core/session/ctrl.h"
#include "console_link/core/session/senkusha.h"
#include "console_link/core/session/session.h"
#include "console_link/core/session/session_internet.h"

namespace core {

namespace {

// Runs a session from request to quit event on one thread. session_run holds state_mutex and drops
// it around blocking calls and callbacks, so other threads can set flags such as should_stop and
// ctrl_failed and signal state_cond; the flags are checked again after the waits. Steps build on
// each other: the request settles target and nonce, these feed the payload keys, the control
// channel then yields the session id, and the probe's values precede the stream. Failures store a
// quit reason in the session, and SessionEnd tells the thread function whether the control channel
// must be stopped before the quit event goes out.
constexpr uint16_t kSessionRequestPort = 9295;
// Bounds both the outgoing request and the answer's header; a request that does not fit is refused
// and never sent cut off.
constexpr size_t kRequestBufSize = 512;
constexpr uint32_t kReasonRpInUse = 0x80108b10;
constexpr uint32_t kReasonVersionMismatch = 0x80108b11;
constexpr uint32_t kReasonRpCrashed = 0x80108b15;
constexpr uint32_t kReasonUnknownVersion = 0x80108bff;
// Used with kFallbackRttUs when the network probe fails on its own account. A stop or a control
// channel failure ends the session instead.
constexpr uint32_t kFallbackMtu = 1454;
constexpr uint64_t kFallbackRttUs = 1000;
constexpr uint64_t kAfterRequestPauseMs = 10;

// What the session request keeps of the console's answer.
struct SessionResponse {
  uint32_t error_code;  // RP-Application-Reason
  const char* nonce;    // RP-Nonce, or null
  const char* rp_version;
  bool success;
};

// Keeps pointers into the header list instead of copies, so the result is valid until
// http_response_fini. When a header is repeated, the last one wins.
void session_response_parse(SessionResponse* response, const HttpResponse* http) {
  *response = SessionResponse{};
  for (const HttpHeader* header = http->headers; header; header = header->next) {
    if (std::strcmp(header->key, "RP-Nonce") == 0) {
      response->nonce = header->value;
    } else if (strcasecmp(header->key, "RP-Version") == 0) {
      response->rp_version = header->value;
    } else if (strcasecmp(header->key, "RP-Application-Reason") == 0) {
      // Base 16 accepts the digits with or without a 0x prefix: "80108b10" becomes 0x80108b10,
      // which is kReasonRpInUse. Text without hexadecimal digits gives 0.
      response->error_code = static_cast<uint32_t>(std::strtoul(header->value, nullptr, 16));
    }
  }
  // A 200 answer without a nonce counts as a failure. If it carries no reason either, error_code
  // is 0 and the outcome is SessionRequestUnknown.
  response->success = http->code == 200 && response->nonce != nullptr;
}

const char* request_path(int32_t target) {
  if (target == kTargetPs4V8 || target == kTargetPs4V9) return "/sce/rp/session";
  // The two older PS4 targets are matched first; of the rest, values from 1000000 upwards take the
  // PS5 path and lower ones the newer PS4 path.
  if (target > 999999) return "/sie/ps5/rp/sess/init";
  return "/sie/ps4/rp/sess/init";
}

// The regist key's bytes before its first zero (at most 16), in lower-case hexadecimal.
void regist_key_hex(const uint8_t* key, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  size_t i = 0;
  // The high half of a byte comes first: the bytes 0x3a 0x0f 0x00 give "3a0f". With no zero among
  // the 16 bytes the text has 32 digits, so out needs 33 bytes.
  for (; i < kSessionKeySize && key[i] != 0; i++) {
    out[2 * i] = kDigits[key[i] >> 4];
    out[2 * i + 1] = kDigits[key[i] & 0xf];
  }
  out[2 * i] = '\0';
}

int format_request(char* buf, size_t buf_size, const Session* session, uint16_t port, const char* regist_key,
                   const char* version) {
  // snprintf returns the full length even when the text was cut, so callers compare the result
  // with the buffer size.
  return std::snprintf(
      buf, buf_size,
      "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: remoteplay Windows\r\nConnection: close\r\n"
      "Content-Length: 0\r\nRP-Registkey: %s\r\nRp-Version: %s\r\n\r\n",
      request_path(session->target), session->hostname, port, regist_key, version);
}

// Every family other than AF_INET is written as IPv6, so the caller must have filtered the address
// first. Ports are stored in network byte order.
void set_port(sockaddr_storage* addr, uint16_t port) {
  if (addr->ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(addr)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(addr)->sin6_port = htons(port);
  }
}

// Step 2 of the request: connects to the first resolved address that takes the connection; -1
// when none does (the quit reason is then set).
int session_request_connect(Session* session) {
  const Log* log = session->log;
  for (const addrinfo* ai = session->hostaddrinfos; ai; ai = ai->ai_next) {
    // The length test keeps the copy into sockaddr_storage below within bounds, and the family
    // test satisfies set_port.
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || !ai->ai_addr ||
        ai->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    // A local copy gets the port, which leaves the resolved list unchanged.
    sockaddr_storage addr{};
    std::memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
    set_port(&addr, kSessionRequestPort);
    // Replaces the host text with the numeric address being tried. The same field later fills the
    // request's Host header, so it matches the address that connected.
    const int name_err =
        getnameinfo(reinterpret_cast<const sockaddr*>(&addr), ai->ai_addrlen, session->hostname,
                    sizeof(session->hostname), nullptr, 0, NI_NUMERICHOST);
    if (name_err != 0) {
      log_printf(log, kLogError, "getnameinfo failed with %s, filling the hostname with fallback",
                 gai_strerror(name_err));
      std::snprintf(session->hostname, sizeof(session->hostname), "unknown");
    }
    log_printf(log, kLogInfo, "Trying to request session from %s:%d", session->hostname, kSessionRequestPort);

    const int sock = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0) {
      log_printf(log, kLogError, "Failed to create socket to request session: %s", std::strerror(errno));
      continue;
    }
    // A non-blocking connect can be waited for together with the stop pipe and a time limit.
    const ErrorCode nonblock = socket_set_nonblock(sock, true);
    if (nonblock != ErrorCode::Success) {
      log_printf(log, kLogError, "Failed to set session socket to non-blocking: %s",
                 error_code_string(nonblock));
      close(sock);
      continue;
    }
    // Released for the wait so that other threads can take the mutex, session_stop among them.
    mutex_unlock(&session->state_mutex);
    const ErrorCode err =
        stop_pipe_connect(&session->stop_pipe, sock, reinterpret_cast<const sockaddr*>(&addr), ai->ai_addrlen,
                          session->timeouts.request_connect_ms);
    mutex_lock(&session->state_mutex);
    if (err == ErrorCode::Success) {
      // Points into hostaddrinfos, so it is valid as long as that list is. The network probe later
      // uses the same entry.
      session->hostaddrinfo_selected = const_cast<addrinfo*>(ai);
      log_printf(log, kLogInfo, "Connected to %s:%d", session->hostname, kSessionRequestPort);
      return sock;
    }
    close(sock);
    // A stop ends the search at once, while other failures move on to the next address.
    if (err == ErrorCode::Canceled) {
      log_printf(log, kLogInfo, "Session stopped while connecting for session request");
      session->quit_reason = QuitReason::Stopped;
      break;
    }
    log_printf(log, kLogError, "Session request connect failed: %s", error_code_string(err));
    // Overwritten for each failed connect, so the last one decides. If the first address refuses
    // and the second times out, the reason goes back to None and becomes SessionRequestUnknown
    // below.
    session->quit_reason =
        err == ErrorCode::ConnectionRefused ? QuitReason::SessionRequestConnectionRefused : QuitReason::None;
  }
  log_printf(log, kLogError, "Session request connect failed eventually.");
  // Also covers a list with no usable address and sockets that could not be created, which set no
  // reason in the loop.
  if (session->quit_reason == QuitReason::None) session->quit_reason = QuitReason::SessionRequestUnknown;
  return -1;
}

// Steps 9 to 11: what the answer means for the session.
ErrorCode session_request_outcome(Session* session, const SessionResponse* response, int32_t* server_target) {
  const Log* log = session->log;
  if (response->success) {
    // One byte of room more than a nonce needs, so a longer one fails to fit.
    uint8_t nonce[kSessionKeySize + 1];
    size_t nonce_size = sizeof(nonce);
    // The decoded length must be exactly 16. A 17-byte value still fits the buffer and is caught
    // by the size comparison, as is a shorter one.
    if (base64_decode(response->nonce, std::strlen(response->nonce), nonce, &nonce_size) !=
            ErrorCode::Success ||
        nonce_size != kSessionKeySize) {
      log_printf(log, kLogError, "Nonce invalid");
      session->quit_reason = QuitReason::SessionRequestUnknown;
      return ErrorCode::Unknown;
    }
    std::memcpy(session->nonce, nonce, kSessionKeySize);
    return ErrorCode::Success;
  }

  // Not null here: session_request_exchange has already refused a target without a version text.
  const char* ours = rp_version_string(session->target);
  // The final retry passes a null server_target, so another mismatch skips this block and ends in
  // the switch below with a definite quit reason. The same happens when the console names the
  // version we already sent.
  if (server_target &&
      (response->error_code == kReasonVersionMismatch || response->error_code == kReasonUnknownVersion) &&
      response->rp_version && std::strcmp(response->rp_version, ours) != 0) {
    log_printf(log, kLogInfo, "Reported RP-Version mismatch. ours = %s, server = %s", ours,
               response->rp_version);
    *server_target = rp_version_parse(response->rp_version, session->ps5);
    // Either value stops request_session from retrying, so a quit reason is set here unless the
    // special case below supplies a usable target.
    if (*server_target == 0 || *server_target == kTargetPs5Unknown) {
      if (std::strcmp(response->rp_version, "5.0") == 0) {
        log_printf(log, kLogInfo,
                   "Reported Server RP-Version is 5.0. This is probably nonsense, let's try with 9.0");
        *server_target = kTargetPs4V9;
      } else {
        log_printf(log, kLogError, "Server RP-Version is unknown");
        session->quit_reason = QuitReason::SessionRequestRpVersionMismatch;
      }
    } else {
      // No quit reason is set for a known version, since the caller is about to try again with it.
      log_printf(log, kLogInfo, "Detected Server RP-Version %s", rp_version_string(*server_target));
    }
    return ErrorCode::VersionMismatch;
  }

  log_printf(log, kLogError, "Reported Application Reason: %#x (%s)", response->error_code,
             app_reason_string(response->error_code));
  // Also handles a version mismatch that names no other version. *server_target is still 0 then,
  // so VersionMismatch does not lead to a retry.
  switch (response->error_code) {
    case kReasonRpCrashed:
      session->quit_reason = QuitReason::SessionRequestRpCrashed;
      break;
    case kReasonRpInUse:
      session->quit_reason = QuitReason::SessionRequestRpInUse;
      break;
    case kReasonVersionMismatch:
      session->quit_reason = QuitReason::SessionRequestRpVersionMismatch;
      return ErrorCode::VersionMismatch;
    default:
      session->quit_reason = QuitReason::SessionRequestUnknown;
      break;
  }
  return ErrorCode::Unknown;
}

// Sends the request and receives the answer's header: over the connected TCP socket on the local
// network, over the transport (closed by Ack -> Finish) on the internet path. Failures set the
// quit reason.
ErrorCode session_request_send_recv(Session* session, int sock, uint16_t* counter, const char* request,
                                    size_t request_size, char* buf, size_t buf_size, size_t* header_size) {
  const Log* log = session->log;
  size_t received_size = 0;
  ErrorCode err;
  // A negative socket selects the transport, which closes its own exchange. The TCP branch leaves
  // closing the socket to session_request.
  if (sock < 0) {
    mutex_unlock(&session->state_mutex);
    err = session_request_rudp_exchange(session, counter, request, request_size, buf, buf_size, header_size,
                                        &received_size);
    mutex_lock(&session->state_mutex);
  } else {
    mutex_unlock(&session->state_mutex);
    err = socket_send_all(sock, reinterpret_cast<const uint8_t*>(request), request_size, &session->stop_pipe,
                          session->timeouts.request_send_ms, nullptr);
    mutex_lock(&session->state_mutex);
    // The stop pipe woke the send. The mutex is already held again here, as writing the quit
    // reason requires.
    if (err == ErrorCode::Canceled) {
      log_printf(log, kLogInfo, "Session stopped while sending session request");
      session->quit_reason = QuitReason::Stopped;
      return err;
    }
    if (err != ErrorCode::Success) {
      log_printf(log, kLogError, "Failed to send session request");
      session->quit_reason = QuitReason::SessionRequestUnknown;
      return err;
    }
    mutex_unlock(&session->state_mutex);
    err = http_recv_http_header(sock, buf, buf_size, header_size, &received_size, &session->stop_pipe,
                                session->timeouts.request_response_ms);
    mutex_lock(&session->state_mutex);
  }
  if (err != ErrorCode::Success) {
    // The transport's exchange is not given the stop pipe, so a stop during it may show in
    // should_stop alone. Whatever the cause, the caller receives Network and the quit reason holds
    // the detail.
    if (err == ErrorCode::Canceled || session->should_stop) {
      session->quit_reason = QuitReason::Stopped;
    } else {
      log_printf(log, kLogError, "Failed to receive session request response");
      session->quit_reason = QuitReason::SessionRequestUnknown;
    }
    return ErrorCode::Network;
  }
  return ErrorCode::Success;
}

// Steps 3 to 8 on a connected socket (the caller closes it), or over the transport when sock is
// -1, *counter then being the exchange's message counter.
ErrorCode session_request_exchange(Session* session, int sock, uint16_t* counter, int32_t* server_target) {
  const Log* log = session->log;
  const char* version = rp_version_string(session->target);
  if (!version) {
    log_printf(log, kLogError, "Failed to get version for target, probably invalid target value");
    session->quit_reason = QuitReason::SessionRequestUnknown;
    return ErrorCode::InvalidData;
  }
  // Two digits for each of up to 16 key bytes plus the terminator, 33 in total.
  char regist_key[2 * kSessionKeySize + 1];
  regist_key_hex(session->regist_key, regist_key);
  char request[kRequestBufSize];
  // The Host header names the console's control port from the holepunch session on the internet
  // path, and the fixed request port on the local network.
  const uint16_t port =
      sock < 0 ? holepunch_session_console_ctrl_port(session->holepunch_session) : kSessionRequestPort;
  const int request_len = format_request(request, sizeof(request), session, port, regist_key, version);
  // snprintf's length excludes the terminator, so a length of 512 already means that the last
  // character was cut.
  if (request_len < 0 || static_cast<size_t>(request_len) >= sizeof(request)) {
    session->quit_reason = QuitReason::SessionRequestUnknown;
    return ErrorCode::Unknown;
  }

  log_printf(log, kLogInfo, "Sending session request");
  // The dump shows the request with the regist key's value left out.
  char shown[kRequestBufSize];
  const int shown_len = format_request(shown, sizeof(shown), session, port, "", version);
  if (shown_len > 0)
    log_hexdump(log, kLogVerbose, reinterpret_cast<const uint8_t*>(shown), static_cast<size_t>(shown_len));

  char buf[kRequestBufSize];
  size_t header_size = 0;
  ErrorCode err = session_request_send_recv(session, sock, counter, request, static_cast<size_t>(request_len),
                                            buf, sizeof(buf), &header_size);
  if (err != ErrorCode::Success) return err;

  log_printf(log, kLogVerbose, "Session Response Header:");
  log_hexdump(log, kLogVerbose, reinterpret_cast<const uint8_t*>(buf), header_size);
  HttpResponse http{};
  if (http_response_parse(&http, buf, header_size) != ErrorCode::Success) {
    log_printf(log, kLogError, "Failed to parse session request response");
    session->quit_reason = QuitReason::SessionRequestUnknown;
    return ErrorCode::Network;
  }
  SessionResponse response;
  session_response_parse(&response, &http);
  // Must come before http_response_fini, because response points into the parsed headers. The
  // nonce is copied into the session during this call.
  err = session_request_outcome(session, &response, server_target);
  http_response_fini(&http);
  return err;
}

// What ends the thread: the quit event alone, or stopping the control channel first.
enum class SessionEnd { Plain, WithCtrl };

// The common part of the wait predicates below. They read guarded flags, so they must run with the
// state mutex held.
bool check_ctrl_failed(void* user) {
  auto* session = static_cast<Session*>(user);
  return session->should_stop || session->ctrl_failed;
}

// A login PIN request counts as a startup result too, because the console sends no session id
// until the PIN is accepted.
bool check_ctrl_startup(void* user) {
  auto* session = static_cast<Session*>(user);
  return check_ctrl_failed(user) || session->ctrl_session_id_received || session->ctrl_login_pin_requested;
}

bool check_pin_entered(void* user) {
  auto* session = static_cast<Session*>(user);
  return check_ctrl_failed(user) || session->login_pin_entered;
}

// Returns nothing: after a timeout none of the flags may be set, and the callers decide by reading
// them. A flag that is already set ends the wait at once.
void wait_ctrl_startup(Session* session, uint64_t timeout_ms) {
  cond_timedwait_pred(&session->state_cond, &session->state_mutex, timeout_ms, check_ctrl_startup, session);
}

// The common control failure.
SessionEnd ctrl_failure(Session* session) {
  log_printf(session->log, kLogError, "Ctrl has failed, shutting down");
  // A reason stored earlier is more precise and is kept; CtrlUnknown just fills the gap.
  if (session->quit_reason == QuitReason::None) session->quit_reason = QuitReason::CtrlUnknown;
  return SessionEnd::WithCtrl;
}

// Unlike ctrl_failure this replaces an earlier reason, so a user's stop is reported as a stop.
SessionEnd stopped(Session* session, SessionEnd end) {
  session->quit_reason = QuitReason::Stopped;
  return end;
}

// Step 5: the session request with up to two retries at the console's version.
bool request_session(Session* session) {
  const Log* log = session->log;
  log_printf(log, kLogInfo, "Starting session request for %s", session->ps5 ? "PS5" : "PS4");
  int32_t server_target = 0;
  // On a mismatch server_target receives the version to try next, or a value that rules out a
  // retry.
  ErrorCode err = session_request(session, &server_target);
  if (err == ErrorCode::Success) return true;
  if (err != ErrorCode::VersionMismatch || server_target == 0 || server_target == kTargetPs5Unknown)
    return false;
  log_printf(log, kLogInfo, "Attempting to re-request session with Server's RP-Version");
  // The new target stays in the session. It selects the request path and version text of the next
  // attempt, and after success the payload keys are derived for it.
  session->target = server_target;
  err = session_request(session, &server_target);
  if (err == ErrorCode::Success) return true;
  if (err != ErrorCode::VersionMismatch || server_target == 0 || server_target == kTargetPs5Unknown)
    return false;
  log_printf(log, kLogInfo, "Attempting to re-request session even harder with Server's RP-Version!!!");
  session->target = server_target;
  // The null argument makes this the last attempt. For example, a console that answers "5.0" is
  // retried as kTargetPs4V9, and after a further version change this third request has to succeed.
  return session_request(session, nullptr) == ErrorCode::Success;
}

// Step 9: every PIN the console asks for goes to the control channel.
bool login_pin_exchange(Session* session, SessionEnd* end) {
  const Log* log = session->log;
  bool first = true;
  while (session->ctrl_login_pin_requested) {
    // Cleared before the PIN goes out, so a flag found set at the top of the next round is a fresh
    // request, meaning that the last PIN was wrong.
    session->ctrl_login_pin_requested = false;
    log_printf(log, kLogInfo,
               first ? "Ctrl requested Login PIN" : "Login PIN was incorrect, requested again by Ctrl");
    SessionEvent event{};
    event.type = SessionEventType::LoginPinRequest;
    event.login_pin_request.pin_incorrect = first ? 0 : 1;
    first = false;
    // Without the state mutex: the user answers with session_set_login_pin inside the callback.
    mutex_unlock(&session->state_mutex);
    session_send_event(session, &event);
    mutex_lock(&session->state_mutex);

    // No time limit, since a person has to type the PIN; a stop or a control channel failure still
    // ends the wait. A PIN set inside the callback has already raised the flag, so the wait then
    // returns at once.
    cond_wait_pred(&session->state_cond, &session->state_mutex, check_pin_entered, session);
    if (session->should_stop) {
      *end = stopped(session, SessionEnd::WithCtrl);
      return false;
    }
    if (session->ctrl_failed) {
      log_printf(log, kLogError, "Ctrl has failed while waiting for PIN entry");
      *end = ctrl_failure(session);
      return false;
    }
    log_printf(log, kLogInfo, "Session received entered Login PIN, forwarding to Ctrl");
    // Takes ownership out of the session. With the fields emptied under the mutex, a new PIN
    // arriving during the hand-over is stored separately and this buffer is freed once, below.
    uint8_t* pin = session->login_pin;
    const size_t pin_size = session->login_pin_size;
    session->login_pin = nullptr;
    session->login_pin_size = 0;
    session->login_pin_entered = false;
    // The Ctrl mutex comes before the state mutex: hand the PIN over without the latter.
    mutex_unlock(&session->state_mutex);
    ctrl_set_login_pin(&session->ctrl, pin, pin_size);
    std::free(pin);
    mutex_lock(&session->state_mutex);

    // Ends with a session id, which leaves the loop, or with another PIN request, which repeats
    // it. A timeout leaves the loop as well, and session_run_to_stream then deals with the absent
    // session id.
    wait_ctrl_startup(session, session->timeouts.ctrl_startup_ms);
    if (session->should_stop) {
      *end = stopped(session, SessionEnd::WithCtrl);
      return false;
    }
  }
  return true;
}

// Step 12: the network probe, registered so that session_stop reaches it.
bool run_senkusha(Session* session, const int* data_sock, SessionEnd* end) {
  const Log* log = session->log;
  log_printf(log, kLogInfo, "Starting Senkusha");
  Senkusha senkusha{};
  if (senkusha_init(&senkusha, session->hostaddrinfo_selected, session->log) != ErrorCode::Success) {
    *end = SessionEnd::WithCtrl;
    return false;
  }
  if (session->timeouts.senkusha_configure) session->timeouts.senkusha_configure(&senkusha);
  // The probe lives on this stack frame, so the pointer may be visible to session_stop just while
  // the frame exists.
  session->senkusha = &senkusha;
  // A stop that came before the registration above found no probe to reach, so it is passed on
  // here and the run can end early.
  if (session->should_stop) senkusha_stop(&senkusha);
  // The run blocks for a long time and writes its results directly into the session without the
  // mutex.
  mutex_unlock(&session->state_mutex);
  const ErrorCode err =
      senkusha_run(&senkusha, &session->mtu_in, &session->mtu_out, &session->rtt_us, data_sock);
  mutex_lock(&session->state_mutex);
  // Withdrawn under the mutex before the probe is finalised; otherwise session_stop could reach a
  // probe that no longer exists.
  session->senkusha = nullptr;
  senkusha_fini(&senkusha);

  // A stop is checked before the probe's own result, because stopping makes the probe fail too and
  // must not lead to the fallback values.
  if (session->should_stop) {
    *end = stopped(session, SessionEnd::WithCtrl);
    return false;
  }
  if (session->ctrl_failed) {
    log_printf(log, kLogError, "Ctrl has failed since session started, exiting");
    *end = SessionEnd::WithCtrl;
    return false;
  }
  if (err == ErrorCode::Canceled) {
    *end = SessionEnd::WithCtrl;
    return false;
  }
  if (err != ErrorCode::Success) {
    log_printf(log, kLogError, "Senkusha failed, but we still try to connect with fallback values");
    // A failed run may have left some results unset or half measured, so all of them are replaced
    // together.
    session->mtu_in = kFallbackMtu;
    session->mtu_out = kFallbackMtu;
    session->rtt_us = kFallbackRttUs;
    session->dont_frag = false;
  } else {
    log_printf(log, kLogInfo, "Senkusha completed successfully");
  }
  return true;
}

// Steps 14 and 15: the stream connection runs until it ends. It takes the data socket over
// (its Takion closes it), so *data_sock is -1 once it ran.
void run_stream(Session* session, int* data_sock) {
  const Log* log = session->log;
  // Made anew for each session, before the stream connection that uses it starts.
  if (random_bytes(session->handshake_key, kSessionKeySize) != ErrorCode::Success) {
    log_printf(log, kLogError, "Session failed to generate handshake key");
    return;
  }
  if (ecdh_init(&session->ecdh) != 0) {
    log_printf(log, kLogError, "Session failed to initialize ECDH");
    return;
  }
  // Checked while the mutex is held, just before it is released for the run. The key pair exists
  // by now, so this exit has to release it.
  if (session->should_stop) {
    session->quit_reason = QuitReason::Stopped;
    ecdh_fini(&session->ecdh);
    return;
  }
  mutex_unlock(&session->state_mutex);
  // A null socket pointer means that there is no hole-punched socket to take over, as on the local
  // network.
  const ErrorCode err =
      stream_connection_run(&session->stream_connection, *data_sock >= 0 ? data_sock : nullptr);
  mutex_lock(&session->state_mutex);
  *data_sock = -1;
  // Canceled means that the stream was stopped on request, so it is reported like a normal end.
  if (err == ErrorCode::Success || err == ErrorCode::Canceled) {
    log_printf(log, kLogInfo, "StreamConnection completed successfully");
    session->quit_reason = QuitReason::Stopped;
  } else if (err == ErrorCode::Disconnected) {
    log_printf(log, kLogError, "Remote disconnected from StreamConnection");
    const char* reason = session->stream_connection.remote_disconnect_reason;
    // The exact text separates a console that is shutting down from other disconnects; an absent
    // reason counts as an ordinary disconnect.
    session->quit_reason = reason && std::strcmp(reason, "Server shutting down") == 0
                               ? QuitReason::StreamConnectionRemoteShutdown
                               : QuitReason::StreamConnectionRemoteDisconnected;
    // The session owns its copy, so an older one is freed first. The quit event reads the copy
    // after the stream connection has ended.
    std::free(session->quit_reason_str);
    session->quit_reason_str = reason ? strdup(reason) : nullptr;
  } else {
    log_printf(log, kLogError, "StreamConnection run failed");
    session->quit_reason = QuitReason::StreamConnectionUnknown;
  }
  ecdh_fini(&session->ecdh);
}

// Steps 11 to 15, with the data socket of the internet path (or -1).
SessionEnd session_run_to_stream(Session* session, int* data_sock) {
  const Log* log = session->log;
  // The startup wait can time out without a session id; a substitute is then set so the session
  // can continue.
  if (!session->ctrl_session_id_received) {
    log_printf(log, kLogError, "Ctrl did not receive session id");
    // These calls take the Ctrl mutex, which comes before the state mutex, so the state mutex has
    // to be released first.
    mutex_unlock(&session->state_mutex);
    const ErrorCode err = ctrl_set_fallback_session_id(&session->ctrl);
    if (err == ErrorCode::Success) ctrl_enable_features(&session->ctrl);
    mutex_lock(&session->state_mutex);
    // The flag is read again after the gap, because success of the call alone does not show that a
    // session id is in place.
    if (err != ErrorCode::Success || !session->ctrl_session_id_received) return ctrl_failure(session);
  }

  SessionEnd end = SessionEnd::WithCtrl;
  if (!run_senkusha(session, *data_sock >= 0 ? data_sock : nullptr, &end)) return end;
  // Comes after the probe and before the stream, and just with a transport; the local network has
  // nothing to switch.
  if (session->rudp && !session_switch_to_stream_connection(session, session->timeouts.switch_ack_ms))
    return SessionEnd::WithCtrl;
  run_stream(session, data_sock);
  return SessionEnd::WithCtrl;
}

// Steps 1 to 15, with the state mutex held.
SessionEnd session_run(Session* session) {
  const Log* log = session->log;
  if (session->should_stop) return stopped(session, SessionEnd::Plain);
  // The registration writes the keys that the session request sends and the payload keys are
  // derived from, so it must be finished first. The control channel is not running yet, hence
  // Plain.
  if (session->holepunch_session && !session_internet_start(session, session->timeouts.psn_regist_ms))
    return SessionEnd::Plain;
  if (session->auto_regist) {
    log_printf(log, kLogInfo, "Console auto registered successfully");
    // With auto_regist the registration was the whole purpose, so the session ends here as if
    // stopped and never requests a stream.
    return stopped(session, SessionEnd::Plain);
  }
  if (!request_session(session)) return SessionEnd::Plain;

  log_printf(log, kLogInfo, "Session request successful");
  // Runs after the retries because it needs the target the console accepted and the nonce from
  // that same answer.
  const ErrorCode keys =
      rpcrypt_init_auth(&session->rpcrypt, session->target, session->nonce, session->rp_key);
  if (keys != ErrorCode::Success) {
    log_printf(log, kLogError, "Session failed to derive the payload keys: %s", error_code_string(keys));
    return SessionEnd::Plain;
  }
  // A short pause before the control channel starts, written as a wait on the condition so that a
  // stop can cut it short.
  cond_timedwait_pred(&session->state_cond, &session->state_mutex, kAfterRequestPauseMs, check_ctrl_failed,
                      session);

  log_printf(log, kLogInfo, "Starting ctrl");
  // A failed start leaves no control thread to stop or join, so the end is Plain. From here on the
  // exits of this function use WithCtrl.
  if (ctrl_start(&session->ctrl) != ErrorCode::Success) return SessionEnd::Plain;

  wait_ctrl_startup(session, session->timeouts.ctrl_startup_ms);
  // The stop is tested before the failure, so when both flags are set the session reports Stopped.
  if (session->should_stop) return stopped(session, SessionEnd::WithCtrl);
  if (session->ctrl_failed) {
    log_printf(log, kLogError, "Ctrl has failed while waiting for ctrl startup");
    return ctrl_failure(session);
  }

  SessionEnd end = SessionEnd::WithCtrl;
  if (!login_pin_exchange(session, &end)) return end;

  int data_sock = -1;
  if (session->rudp) {
    if (!session_punch_data_hole(session, &data_sock)) return SessionEnd::WithCtrl;
    // Gives the session id more time after the punching, and returns at once if it has already
    // arrived.
    wait_ctrl_startup(session, kSessionDataHoleStartupMs);
    if (session->should_stop) {
      // The socket was taken out of the holepunch session and no stream owns it yet, so it has to
      // be closed here.
      if (data_sock >= 0) close(data_sock);
      return stopped(session, SessionEnd::WithCtrl);
    }
  }
  end = session_run_to_stream(session, &data_sock);
  // run_stream sets data_sock to -1 once the stream connection has taken it over; it is still open
  // when an earlier step gave up.
  if (data_sock >= 0) close(data_sock);
  return end;
}

void* session_thread_func(void* user) {
  auto* session = static_cast<Session*>(user);
  thread_run_start_hook(CoreThreadType::Session);
  mutex_lock(&session->state_mutex);
  if (session_run(session) == SessionEnd::WithCtrl) {
    // The control thread may need the state mutex in order to finish, so joining it with the mutex
    // held could deadlock.
    mutex_unlock(&session->state_mutex);
    ctrl_stop(&session->ctrl);
    ctrl_join(&session->ctrl);
    log_printf(session->log, kLogInfo, "Ctrl stopped");
    mutex_lock(&session->state_mutex);
  }
  log_printf(session->log, kLogInfo, "Session has quit");
  SessionEvent event{};
  event.type = SessionEventType::Quit;
  // Read after the control channel has been joined, so the control thread can no longer change the
  // result. reason_str is lent to the callback; the session keeps ownership.
  event.quit.reason = session->quit_reason;
  event.quit.reason_str = session->quit_reason_str;
  mutex_unlock(&session->state_mutex);
  // Sent without the mutex so the callback may call into the session. It must not join or finalise
  // it, as this thread is still running.
  session_send_event(session, &event);
  return nullptr;
}

}  // namespace

ErrorCode session_request(Session* session, int32_t* server_target) {
  // Reset for every attempt, so that a target left by the previous answer cannot trigger another
  // retry.
  if (server_target) *server_target = 0;
  if (session->rudp) {
    // The console's address replaces the host text; the exchange runs over the transport.
    char addr[kHolepunchAddrSize];
    holepunch_session_console_addr(session->holepunch_session, addr);
    std::snprintf(session->hostname, sizeof(session->hostname), "%s", addr);
    uint16_t counter = 0;
    // The handshake blocks. session_request_exchange is entered with the mutex held again, since
    // it releases it around its own waits.
    mutex_unlock(&session->state_mutex);
    const ErrorCode started = session_request_rudp_start(session, &counter);
    mutex_lock(&session->state_mutex);
    if (started != ErrorCode::Success) {
      // A stop may surface as a different error from the handshake, so should_stop is consulted as
      // well before the reason is chosen.
      session->quit_reason = started == ErrorCode::Canceled || session->should_stop
                                 ? QuitReason::Stopped
                                 : QuitReason::SessionRequestUnknown;
      return started;
    }
    return session_request_exchange(session, -1, &counter, server_target);
  }
  const int sock = session_request_connect(session);
  // The quit reason is already set by the connect step, so no further reason is chosen here.
  if (sock < 0) return ErrorCode::Network;
  const ErrorCode err = session_request_exchange(session, sock, nullptr, server_target);
  // The one close for the connected socket, reached whether the exchange succeeded or failed; a
  // retry therefore opens a new connection.
  close(sock);
  return err;
}

ErrorCode session_start(Session* session) {
  // The thread may run, and even send its quit event, before this function returns, so callbacks
  // and sinks have to be set beforehand.
  if (thread_create(&session->session_thread, session_thread_func, session) != ErrorCode::Success) {
    return ErrorCode::Thread;
  }
  thread_set_name(&session->session_thread, "Core Session");
  return ErrorCode::Success;
}

}  // namespace core
