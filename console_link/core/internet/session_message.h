// Session messages: the small JSON texts the client and the console trade through the
// session-manager web service to negotiate each hole punching.
//
// The client's messages travel inside a JSON envelope posted to the web session; the console's
// arrive as notifications of the web service, their message text after "body=" in a payload
// string. This module writes both texts, extracts and reads the console's messages, and frees
// and logs the records.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"

namespace core {

struct HolepunchSession;
struct HolepunchNotification;

// One bit each, so that waits can ask for several actions at once.
enum SessionMessageAction : int32_t {
  kSessionMessageActionOffer = 1,
  kSessionMessageActionResult = 4,
  kSessionMessageActionAccept = 8,
  kSessionMessageActionTerminate = 16,
};

// "OFFER", "RESULT", "ACCEPT", "TERMINATE", "UNKNOWN" for anything else.
const char* session_message_action_string(int32_t action);

enum CandidateType : int32_t {
  kCandidateStatic = 0,   // an external address whose port equals the local port
  kCandidateLocal = 1,    // an address on the sender's own network
  kCandidateStun = 2,     // an external address reported by STUN, or a guessed external port
  kCandidateDerived = 3,  // learnt from an incoming probe
};

inline constexpr size_t kCandidateAddrSize = 46;

// One address at which a peer may be reached.
struct Candidate {
  int32_t type;  // CandidateType
  char addr[kCandidateAddrSize];
  char addr_mapped[kCandidateAddrSize];
  uint16_t port;  // host order
  uint16_t port_mapped;
};

inline constexpr size_t kSkeySize = 16;
inline constexpr size_t kMacAddrSize = 6;
inline constexpr size_t kHashedIdSize = 20;

struct ConnectionRequest {
  uint32_t sid;
  uint32_t peer_sid;
  uint8_t skey[kSkeySize];
  uint8_t nat_type;
  Candidate* candidates;  // owned (malloc)
  uint64_t num_candidates;
  uint8_t default_route_mac_addr[kMacAddrSize];
  uint8_t local_hashed_id[kHashedIdSize];
};

struct SessionMessage {
  int32_t action;  // SessionMessageAction, 0 for an unknown action text
  uint16_t req_id;
  int16_t error;
  ConnectionRequest* conn_request;      // owned (malloc); null when the message carries none
  HolepunchNotification* notification;  // the notification it was read from; not owned
};

// The message as JSON text without white space: the short form (action, reqId, error and an
// empty connRequest) or the full form with the connection request. The envelope escapes it
// once more when it embeds it. InvalidData for a candidate of an undefined type, Memory when a
// text cannot be built (nothing is returned then).
ErrorCode session_message_serialize(const HolepunchSession* session, const SessionMessage* message,
                                    bool short_form, std::string* out);

// The request body around a message text: channel, payload ("ver=1.0, type=text, body=" and the
// message text) and the console as recipient. Memory when it cannot be built.
ErrorCode session_message_envelope(const HolepunchSession* session, const std::string& message_text,
                                   std::string* out);

// The console's message inside a notification, parsed; null (with its log lines) when the
// notification holds none that parses. A "localPeerAddr" that is not an object is repaired to
// one before parsing. The caller drops the result with json_object_put.
json_object* session_message_get_payload(const Log* log, json_object* notification);

// Reads a console message. On success *out is a new message the caller releases with
// session_message_free; on failure nothing is kept: 1 for an unexpected schema, the Base64
// decoder's code for an undecodable skey or hashed id, Memory.
ErrorCode session_message_parse(const Log* log, json_object* message_json, SessionMessage** out);

// Releases the candidates, the connection request and the message; null is ignored.
void session_message_free(SessionMessage* message);

// Logs one candidate at verbose level.
void print_candidate(const Log* log, const Candidate* candidate);

// The text with the value of every "accountId" key left out (plain or inside an escaped JSON
// string), for log lines that show message texts, bodies and notifications.
std::string redact_account_ids(std::string text);

}  // namespace core
