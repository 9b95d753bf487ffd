/*
 * Runs one hole-punching exchange from start to end and hands the resulting socket to the session.
 * The console's OFFER is awaited and acknowledged first, then the client's own prepared OFFER goes
 * out; probing picks a socket and a candidate, and the ACCEPTs follow. An inner routine walks
 * these steps and returns at the first failure, while the public entry point owns the cleanup on
 * every exit. The steps share the session record: its request counter, the console's identifiers,
 * the cancel flag and the state bits that enforce control before data.
 */
#include "console_link/core/internet/holepunch_punch.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console_link/core/base/base64.h"
#include "console_link/core/base/log.h"
#include "console_link/core/internet/holepunch_probe.h"
#include "console_link/core/internet/holepunch_web.h"

namespace core {
namespace {

constexpr const char* kCanceledLine = "holepunch_session_punch_holes: canceled";

// Clears the cancel flag when it is set and logs the cancel; true then.
bool canceled(HolepunchSession* session) {
  // Taking the flag also clears it, so one cancel is reported once. A caller that sees true must
  // return Canceled itself, because the next check would find nothing.
  const bool set = holepunch_session_take_cancel(session);
  if (set) log_printf(session->log, kLogInfo, "%s", kCanceledLine);
  return set;
}

// Frees under notification_mutex, as a received message refers to a node of the notification
// queue. The pointer is nulled afterwards, so the final cleanup can release again without a double
// free. The node itself stays queued unless it is removed separately.
void release_message(HolepunchSession* session, SessionMessage** message) {
  if (!*message) return;
  mutex_lock(&session->notification_mutex);
  session_message_free(*message);
  mutex_unlock(&session->notification_mutex);
  *message = nullptr;
}

bool all_zero(const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; i++)
    if (bytes[i]) return false;
  return true;
}

// Each byte becomes exactly two digits, with a leading zero where needed: 0x0a, 0xff gives "0aff".
// The three-byte buffer holds both digits and the terminator.
std::string hex(const uint8_t* bytes, size_t size) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < size; i++) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

// The bytes in Base64, or in hexadecimal when they cannot be encoded.
bool encode_base64(const uint8_t* bytes, size_t size, std::string* text) {
  // Padded Base64 turns every 3 bytes, or part of them, into 4 characters. With the terminator, 45
  // bytes need 61 and fit here, while 46 need 65 and do not.
  char encoded[64];
  if (base64_encode(bytes, size, encoded, sizeof encoded) != ErrorCode::Success) {
    *text = hex(bytes, size);
    return false;
  }
  *text = encoded;
  return true;
}

void log_connection_request(const Log* log, const ConnectionRequest& request) {
  log_printf(log, kLogVerbose, "-----------------CONNECTION REQUEST---------------------");
  log_printf(log, kLogVerbose, "sid: %u", request.sid);
  log_printf(log, kLogVerbose, "peer_sid: %u", request.peer_sid);
  std::string text;
  if (encode_base64(request.skey, kSkeySize, &text))
    log_printf(log, kLogVerbose, "skey: %s", text.c_str());
  else
    log_printf(log, kLogError, "Error with base64 encoding of skey: %s", text.c_str());
  log_printf(log, kLogVerbose, "nat type %u", request.nat_type);
  const uint8_t* mac = request.default_route_mac_addr;
  if (!all_zero(mac, kMacAddrSize))
    log_printf(log, kLogVerbose, "default_route_mac_addr: %02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1],
               mac[2], mac[3], mac[4], mac[5]);
  // This return skips everything below it, so a field logged after this point would be missing
  // whenever the hashed id is all zeros.
  if (all_zero(request.local_hashed_id, kHashedIdSize)) return;
  if (encode_base64(request.local_hashed_id, kHashedIdSize, &text))
    log_printf(log, kLogVerbose, "local hashed id %s", text.c_str());
  else
    log_printf(log, kLogError, "Error with base64 encoding of local hashed id: %s", text.c_str());
}

// The acknowledgement carries the received message's own req_id, which lets the sender match it to
// its request. The value-initialised message has no connection request.
ErrorCode send_ack(HolepunchSession* session, uint16_t req_id) {
  SessionMessage ack{};
  ack.action = kSessionMessageActionResult;
  ack.req_id = req_id;
  ack.error = 0;
  const ErrorCode err = http_send_session_message(session, &ack, true);
  if (err != ErrorCode::Success)
    log_printf(session->log, kLogError,
               "holepunch_session_punch_holes: Couldn't send holepunch session message");
  return err;
}

// A failed send is only logged. The exchange goes on to the wait for the acknowledgement, and that
// wait decides the outcome.
void send_offer(HolepunchSession* session) {
  if (http_send_session_message(session, session->pending_offer, false) != ErrorCode::Success)
    log_printf(session->log, kLogError, "send_offer: Sending session message failed");
}

// Waits for the console's RESULT for our OFFER; RESULTs for other requests are dropped.
ErrorCode wait_for_session_message_ack(HolepunchSession* session, uint16_t req_id) {
  const Log* log = session->log;
  for (;;) {
    SessionMessage* message = nullptr;
    const ErrorCode err = wait_for_session_message(session, kSessionMessageActionResult, &message);
    if (err == ErrorCode::Timeout) {
      log_printf(log, kLogError,
                 "wait_for_session_message_ack: Timed out waiting for holepunch session connection offer ACK "
                 "notification.");
      log_printf(log, kLogError,
                 "holepunch_session_punch_holes: Timed out waiting for ACK of our connection offer.");
      return err;
    }
    if (err != ErrorCode::Success) {
      log_printf(log, kLogError,
                 "wait_for_session_message_ack: Failed to wait for holepunch session connection offer ACK "
                 "notification.");
      if (err == ErrorCode::Canceled)
        log_printf(log, kLogInfo, "%s", kCanceledLine);
      else
        log_printf(log, kLogError,
                   "holepunch_session_punch_holes: Failed to wait for ACK of our connection offer.");
      return err;
    }
    if (canceled(session)) {
      release_message(session, &message);
      return ErrorCode::Canceled;
    }
    if (message->req_id != req_id) {
      log_printf(log, kLogError, "wait_for_session_message_ack: Got ACK for unexpected request ID %d",
                 message->req_id);
      // The node is read before the release, since the message that holds the pointer is gone
      // afterwards. Removing the node keeps the next turn of the loop from picking up the same
      // RESULT again.
      HolepunchNotification* node = message->notification;
      release_message(session, &message);
      holepunch_session_remove_notification(session, node);
      continue;
    }
    release_message(session, &message);
    return ErrorCode::Success;
  }
}

// Logs a failed wait for the console's OFFER or ACCEPT.
void log_wait_failure(const Log* log, ErrorCode err, const char* timeout_line, const char* failure_line) {
  // A cancel is a normal ending and is logged as information; a timeout and other failures are
  // errors, each with its own line.
  if (err == ErrorCode::Canceled)
    log_printf(log, kLogInfo, "%s", kCanceledLine);
  else
    log_printf(log, kLogError, "%s", err == ErrorCode::Timeout ? timeout_line : failure_line);
}

// Steps 1 to 21 of one exchange; the caller releases what is left.
ErrorCode punch(HolepunchSession* session, HolepunchPortType type, SessionMessage** offer,
                SessionMessage** accept, int* selected_sock) {
  const Log* log = session->log;
  const bool ctrl = type == HolepunchPortType::Ctrl;

  // Decides on one snapshot of the state bits. The control connection needs customData1 to have
  // arrived, the data connection needs the control connection to be established.
  mutex_lock(&session->state_mutex);
  const uint32_t state = session->state.load();
  mutex_unlock(&session->state_mutex);
  if (ctrl && !(state & kHolepunchCustomData1Received)) {
    log_printf(log, kLogError, "holepunch_session_punch_holes: customData1 not received yet.");
    return ErrorCode::Unknown;
  }
  if (!ctrl && !(state & kHolepunchCtrlEstablished)) {
    log_printf(log, kLogError, "holepunch_session_punch_holes: Control port not open yet.");
    return ErrorCode::Unknown;
  }
  if (!session->pending_offer || !session->pending_offer->conn_request ||
      !session->pending_local_candidates) {
    log_printf(log, kLogError, "holepunch_session_punch_holes: No pending offer.");
    return ErrorCode::Unknown;
  }

  ErrorCode err = wait_for_session_message(session, kSessionMessageActionOffer, offer);
  if (err != ErrorCode::Success) {
    log_wait_failure(log, err,
                     "holepunch_session_punch_holes: Timed out waiting for OFFER holepunch session message.",
                     "holepunch_session_punch_holes: Failed to wait for OFFER holepunch session message.");
    return err;
  }
  // Points into the offer, and its candidates are still read during probing. The offer must
  // therefore stay alive until the exchange ends, which is why the caller releases it.
  const ConnectionRequest* console_request = (*offer)->conn_request;
  if (!console_request) {
    // Without a connection request there is no sid, hashed id or candidate to probe. The message
    // leaves the queue too, so that no later wait takes it again.
    log_printf(log, kLogError,
               "holepunch_session_punch_holes: OFFER holepunch session message has no connection request.");
    HolepunchNotification* node = (*offer)->notification;
    release_message(session, offer);
    holepunch_session_remove_notification(session, node);
    return ErrorCode::InvalidData;
  }
  std::memcpy(session->hashed_id_console, console_request->local_hashed_id, kHashedIdSize);
  // Keeps the low 16 bits: a sid of 65541 (0x10005) is stored as 5. This and the hashed id must be
  // set before probing, and send_accept later sends the sid back as peer_sid.
  session->sid_console = static_cast<uint16_t>(console_request->sid & 0xffff);
  holepunch_session_set_state(session, ctrl ? kHolepunchCtrlOfferReceived : kHolepunchDataOfferReceived);

  if ((err = send_ack(session, (*offer)->req_id)) != ErrorCode::Success) return err;
  if (canceled(session)) return ErrorCode::Canceled;

  // The number is taken before the counter moves on. With the counter at 7, the OFFER uses 7, the
  // ACCEPT below uses 8, and the next exchange starts at 9. The same 16-bit value is then matched
  // against the console's RESULT.
  const uint16_t offer_req_id = static_cast<uint16_t>(session->local_req_id++);
  session->pending_offer->req_id = offer_req_id;
  log_connection_request(log, *session->pending_offer->conn_request);
  send_offer(session);
  if ((err = wait_for_session_message_ack(session, offer_req_id)) != ErrorCode::Success) return err;

  http_check_session(session, true);
  for (uint64_t i = 0; i < console_request->num_candidates; i++)
    print_candidate(log, &console_request->candidates[i]);

  Candidate selected{};
  err = check_candidates(session, session->pending_local_candidates, console_request->candidates,
                         static_cast<size_t>(console_request->num_candidates), selected_sock, &selected);
  if (err != ErrorCode::Success) {
    log_printf(log, kLogError,
               "holepunch_session_punch_holes: Failed to find reachable candidate for %s connection.",
               ctrl ? "control" : "data");
    return err;
  }
  // Returning here leaves the chosen descriptor in *selected_sock, so the caller closes it. The
  // same holds for every return up to the point where the record takes the socket over.
  if (canceled(session)) return ErrorCode::Canceled;

  err = send_accept(session, static_cast<uint16_t>(session->local_req_id), &selected);
  // Advances even when the send failed, so a request number is not used twice.
  session->local_req_id++;
  if (err != ErrorCode::Success) {
    log_printf(log, kLogError, "holepunch_session_punch_holes: Failed to send ACCEPT message.");
    return err;
  }
  if (canceled(session)) return ErrorCode::Canceled;

  if ((err = wait_for_session_message(session, kSessionMessageActionAccept, accept)) != ErrorCode::Success) {
    log_wait_failure(
        log, err, "holepunch_session_punch_holes: Timed out waiting for ACCEPT holepunch session message.",
        "holepunch_session_punch_holes: Failed to wait for ACCEPT or OFFER holepunch session message.");
    return err;
  }
  if ((err = send_ack(session, (*accept)->req_id)) != ErrorCode::Success) return err;
  if (canceled(session)) return ErrorCode::Canceled;

  // From here the socket belongs to the session record.
  const int sock = *selected_sock;
  *selected_sock = -1;
  std::snprintf(session->console_addr, sizeof session->console_addr, "%s", selected.addr);
  // The established bit and the socket change under one lock, so a reader holding state_mutex
  // never sees the bit without its descriptor. The port is stored for the control connection only.
  mutex_lock(&session->state_mutex);
  if (ctrl) {
    session->state.fetch_or(kHolepunchCtrlEstablished);
    session->ctrl_sock = sock;
    session->console_port_ctrl = selected.port;
    log_printf(log, kLogVerbose, "holepunch_session_punch_holes: Control connection established.");
  } else {
    session->state.fetch_or(kHolepunchDataEstablished);
    session->data_sock = sock;
    log_printf(log, kLogVerbose, "holepunch_session_punch_holes: Data connection established.");
  }
  mutex_unlock(&session->state_mutex);
  if (canceled(session)) return ErrorCode::Canceled;

  err = answer_console_requests(session, sock, &selected);
  // Hearing no further probes from the console is fine once the connection is selected, so a quiet
  // period counts as success. Other errors are returned, though the socket already belongs to the
  // record.
  if (err == ErrorCode::Timeout) err = ErrorCode::Success;
  if (err != ErrorCode::Success) log_printf(log, kLogError, "Sending extra request to ps failed");
  holepunch_session_print_state(session);
  return err;
}

// -1 means no descriptor, while 0 is a valid one. Resetting the value makes a repeated call
// harmless.
void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

ErrorCode send_accept(HolepunchSession* session, uint16_t req_id, const Candidate* selected) {
  // The request borrows this copy only for the duration of the send, and it is freed on success
  // and failure alike. The request and message live on the stack and must not go to
  // session_message_free.
  Candidate* candidate = static_cast<Candidate*>(std::malloc(sizeof(Candidate)));
  if (!candidate) return ErrorCode::Memory;
  *candidate = *selected;
  ConnectionRequest request{};
  request.sid = session->sid_local;
  request.peer_sid = session->sid_console;
  request.nat_type = 0;
  request.candidates = candidate;
  request.num_candidates = 1;
  SessionMessage accept{};
  accept.action = kSessionMessageActionAccept;
  accept.req_id = req_id;
  accept.error = 0;
  accept.conn_request = &request;
  const ErrorCode err = http_send_session_message(session, &accept, false);
  std::free(candidate);
  return err;
}

ErrorCode holepunch_session_punch_holes(HolepunchSession* session, HolepunchPortType type) {
  SessionMessage* offer = nullptr;
  SessionMessage* accept = nullptr;
  int selected_sock = -1;  // selected but not yet stored in the record
  const ErrorCode err = punch(session, type, &offer, &accept, &selected_sock);

  // Cleanup runs for every result. After a success selected_sock is already -1, so the session's
  // new connection is not closed here.
  release_message(session, &accept);
  close_fd(&selected_sock);
  if (err != ErrorCode::Success) {
    close_fd(&session->ipv4_sock);
    close_fd(&session->ipv6_sock);
  }
  release_message(session, &offer);
  // The prepared offer and its candidates serve one exchange only, even a failed one. Another call
  // without a new offer stops at the precondition check with Unknown.
  session_message_free(session->pending_offer);
  session->pending_offer = nullptr;
  std::free(session->pending_local_candidates);
  session->pending_local_candidates = nullptr;
  return err;
}

}  // namespace core
