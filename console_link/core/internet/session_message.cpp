/*
 * Translates hole-punching session messages between C records and JSON, in both directions.
 * Outgoing, session_message_serialize writes the message text and session_message_envelope wraps
 * that text as a string payload addressed to the console. Incoming, session_message_get_payload
 * cuts the text out of a notification, repairs one malformation and parses it, and
 * session_message_parse checks the result and copies it into a record that session_message_free
 * releases. The code keeps no state between calls and only reads the session. Message JSON passes
 * through redact_account_ids before it is logged.
 */
#include "console_link/core/internet/session_message.h"

#include <json-c/json_pointer.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "console_link/core/base/base64.h"
#include "console_link/core/internet/holepunch_session.h"

namespace core {

namespace {

// schema_failure passes this text to log_printf as the format itself, so it must stay free of
// percent signs.
constexpr char kSchemaError[] =
    "session_message_parse: Unexpected JSON schema for holepunch session message.";
// The payload prefix in session_message_envelope ends with the same text; the message starts right
// behind its first occurrence.
constexpr char kBodyMarker[] = "body=";
// Matched as plain text, quotes and colon included, so a key with a blank before its colon is not
// found.
constexpr char kLocalPeerAddrKey[] = "\"localPeerAddr\":";
// No added blanks or line breaks, and a slash, which Base64 text may contain, is written as it is
// instead of with a backslash before it.
constexpr int kWriteFlags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;
constexpr size_t kCandidateAddrKept = kCandidateAddrSize - 1;

// Drops one reference. Dropping the last one of an object or array also drops the values it has
// taken over, so a half-built tree is released through its root.
struct JsonPut {
  void operator()(json_object* object) const { json_object_put(object); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// An unlisted type gives null, which makes candidate_json fail instead of sending a made-up name.
const char* candidate_type_string(int32_t type) {
  switch (type) {
    case kCandidateStatic:
      return "STATIC";
    case kCandidateLocal:
      return "LOCAL";
    case kCandidateStun:
      return "STUN";
    case kCandidateDerived:
      return "DERIVED";
    default:
      return nullptr;
  }
}

// More lenient than its counterpart above: text that matches none of the three names becomes
// kCandidateStatic and is not an error.
int32_t candidate_type_parse(const char* text) {
  if (std::strcmp(text, "LOCAL") == 0) return kCandidateLocal;
  if (std::strcmp(text, "STUN") == 0) return kCandidateStun;
  if (std::strcmp(text, "DERIVED") == 0) return kCandidateDerived;
  return kCandidateStatic;
}

// Unlisted text gives 0 and does not fail the parse, so whoever acts on the message has to look at
// the action value.
int32_t action_parse(const char* text) {
  if (std::strcmp(text, "OFFER") == 0) return kSessionMessageActionOffer;
  if (std::strcmp(text, "ACCEPT") == 0) return kSessionMessageActionAccept;
  if (std::strcmp(text, "TERMINATE") == 0) return kSessionMessageActionTerminate;
  if (std::strcmp(text, "RESULT") == 0) return kSessionMessageActionResult;
  return 0;
}

// Used to tell an identifier that was never filled in from a real one; true for a size of 0.
bool all_zero(const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; i++)
    if (bytes[i] != 0) return false;
  return true;
}

// json_object_object_add takes over the value; a null value (out of memory) fails the build.
bool add(json_object* object, const char* key, json_object* value) {
  if (!value) return false;
  // A refused value has not been taken over, so its reference is dropped here. Callers therefore
  // never release a value after handing it to this function, whatever the result.
  if (json_object_object_add(object, key, value) != 0) {
    json_object_put(value);
    return false;
  }
  return true;
}

// Same ownership as add: the value is either in the array or released on return.
bool append(json_object* array, json_object* value) {
  if (!value) return false;
  if (json_object_array_add(array, value) != 0) {
    json_object_put(value);
    return false;
  }
  return true;
}

// Returns a new object the caller owns, or null with the reason in *err. The reason is set to
// Memory ahead of the allocations, so the early returns below need not set it themselves.
json_object* candidate_json(const Log* log, const Candidate& candidate, ErrorCode* err) {
  const char* type = candidate_type_string(candidate.type);
  if (!type) {
    log_printf(log, kLogError, "Undefined candidate type %d", candidate.type);
    *err = ErrorCode::InvalidData;
    return nullptr;
  }
  JsonPtr object(json_object_new_object());
  *err = ErrorCode::Memory;
  if (!object) return nullptr;
  // Address texts are kept NUL-terminated within their fields.
  const std::string addr(candidate.addr, strnlen(candidate.addr, kCandidateAddrSize));
  const std::string mapped(candidate.addr_mapped, strnlen(candidate.addr_mapped, kCandidateAddrSize));
  // The chain stops at the first value that cannot be built or added, and the JsonPtr then
  // releases what is already attached.
  if (!add(object.get(), "type", json_object_new_string(type)) ||
      !add(object.get(), "addr", json_object_new_string_len(addr.data(), static_cast<int>(addr.size()))) ||
      !add(object.get(), "mappedAddr",
           json_object_new_string_len(mapped.data(), static_cast<int>(mapped.size()))) ||
      !add(object.get(), "port", json_object_new_int(candidate.port)) ||
      !add(object.get(), "mappedPort", json_object_new_int(candidate.port_mapped))) {
    return nullptr;
  }
  *err = ErrorCode::Success;
  return object.release();
}

// Builds the full connRequest object. The Base64 and decimal texts are prepared first, then the
// JSON containers are allocated together, and the tree is joined last; a failure at any point
// returns null with *err set and the containers released by their JsonPtr.
json_object* conn_request_json(const HolepunchSession* session, const ConnectionRequest& request,
                               ErrorCode* err) {
  const Log* log = session->log;
  char skey[32];
  if (base64_encode(request.skey, kSkeySize, skey, sizeof(skey)) != ErrorCode::Success) {
    log_printf(log, kLogError, "session_message_serialize: Could not encode skey into base64.");
    *err = ErrorCode::Unknown;
    return nullptr;
  }
  // An identifier of zero bytes only counts as not set: it is not encoded and the buffer keeps its
  // initial text, which is still sent under localHashedId because the parser requires that key.
  char hashed_id[32] = "";
  if (!all_zero(request.local_hashed_id, kHashedIdSize) &&
      base64_encode(request.local_hashed_id, kHashedIdSize, hashed_id, sizeof(hashed_id)) !=
          ErrorCode::Success) {
    log_printf(log, kLogError, "session_message_serialize: Could not encode hashed_id into base64.");
    *err = ErrorCode::Unknown;
    return nullptr;
  }
  // The longest 64-bit value, -9223372036854775808, takes 20 characters and a NUL, so 24 bytes
  // hold any account number. It is sent as a string, not as a JSON number.
  char account_id[24];
  std::snprintf(account_id, sizeof(account_id), "%" PRId64, session->psn_account_id);

  *err = ErrorCode::Memory;
  JsonPtr object(json_object_new_object());
  JsonPtr candidates(json_object_new_array());
  JsonPtr peer_addr(json_object_new_object());
  if (!object || !candidates || !peer_addr) return nullptr;
  for (uint64_t i = 0; i < request.num_candidates; i++) {
    // A successful call leaves *err at Success, which is why Memory is set again both for a
    // failing append and before the chain after the loop.
    json_object* candidate = candidate_json(log, request.candidates[i], err);
    if (!candidate) return nullptr;
    if (!append(candidates.get(), candidate)) {
      *err = ErrorCode::Memory;
      return nullptr;
    }
  }
  *err = ErrorCode::Memory;
  // The order matters: peer_addr must be filled before its release, since get returns null
  // afterwards. A release runs only when the chain reaches it, so after an earlier failure the
  // containers still belong to their JsonPtr. The two session ids go out as 64-bit numbers, so
  // 0x80000000 is written as 2147483648 and not as a negative value.
  if (!add(peer_addr.get(), "accountId", json_object_new_string(account_id)) ||
      !add(peer_addr.get(), "platform", json_object_new_string("REMOTE_PLAY")) ||
      !add(object.get(), "sid", json_object_new_int64(request.sid)) ||
      !add(object.get(), "peerSid", json_object_new_int64(request.peer_sid)) ||
      !add(object.get(), "skey", json_object_new_string(skey)) ||
      !add(object.get(), "natType", json_object_new_int(request.nat_type)) ||
      !add(object.get(), "candidate", candidates.release()) ||
      !add(object.get(), "defaultRouteMacAddr", json_object_new_string("")) ||
      !add(object.get(), "localPeerAddr", peer_addr.release()) ||
      !add(object.get(), "localHashedId", json_object_new_string(hashed_id))) {
    return nullptr;
  }
  *err = ErrorCode::Success;
  return object.release();
}

// The text belongs to the JSON object and goes away with it, so it is copied into *out. *out is
// left alone when the text cannot be made.
bool write_json(json_object* object, std::string* out) {
  size_t length = 0;
  const char* text = json_object_to_json_string_length(object, kWriteFlags, &length);
  if (!text) return false;
  out->assign(text, length);
  return true;
}

// A schema failure: its line and the message's JSON, nothing kept.
ErrorCode schema_failure(const Log* log, json_object* message_json) {
  log_printf(log, kLogError, kSchemaError);
  // The redacted string is a temporary that lives until the call ends, so its c_str pointer is
  // valid while the line is printed.
  log_printf(log, kLogVerbose, "%s",
             redact_account_ids(json_object_to_json_string_ext(message_json, kWriteFlags)).c_str());
  return ErrorCode::Unknown;
}

// The value of key when it has exactly the given type, else null.
json_object* typed(json_object* object, const char* key, json_type type) {
  // The result is borrowed from the object and must not be released. A JSON null is stored as a
  // null pointer, which has none of the types asked for here, so such a value is refused like an
  // absent key.
  json_object* value = nullptr;
  if (!json_object_object_get_ex(object, key, &value) || !json_object_is_type(value, type)) return nullptr;
  return value;
}

// The value of key with its type; null after logging `missing` (when there is one) otherwise.
json_object* field(const Log* log, json_object* object, const char* key, json_type type,
                   const char* missing) {
  // Passing null for `missing` is for fields whose absence is reported by the schema line alone.
  json_object* value = typed(object, key, type);
  if (!value && missing) log_printf(log, kLogError, "%s", missing);
  return value;
}

// Returns -1 for anything but a hexadecimal digit, so callers must test the sign before shifting.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "xx:xx:xx:xx:xx:xx" into six bytes; false when a colon or a hexadecimal digit is missing.
bool parse_mac(const char* text, uint8_t out[kMacAddrSize]) {
  // Reads 17 characters at fixed places, so the caller has to check the length first. In
  // "0a:1B:..." byte 0 is 0 << 4 | 10 = 10; byte 1 starts at offset 3, finds its colon at offset 2
  // and becomes 0x1B. Bytes before a bad one are already written when false is returned.
  for (size_t i = 0; i < kMacAddrSize; i++) {
    const char* part = text + i * 3;
    if (i > 0 && part[-1] != ':') return false;
    const int high = hex_value(part[0]);
    const int low = hex_value(part[1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// A text longer than the field is cut to kCandidateAddrKept bytes without an error; the terminator
// is written in either case.
void copy_addr(char out[kCandidateAddrSize], json_object* text) {
  const size_t length = std::min(static_cast<size_t>(json_object_get_string_len(text)), kCandidateAddrKept);
  std::memcpy(out, json_object_get_string(text), length);
  out[length] = '\0';
}

// Checks all five fields before it writes the first, so a refused element leaves its record as it
// was. Each absent or mistyped field logs its own line; an element that is not an object logs none
// here.
ErrorCode parse_candidate(const Log* log, json_object* element, Candidate* candidate) {
  if (!json_object_is_type(element, json_type_object)) return ErrorCode::Unknown;
  json_object* type =
      field(log, element, "type", json_type_string, "Coudln't parse type field from candidate json.");
  if (!type) return ErrorCode::Unknown;
  json_object* addr =
      field(log, element, "addr", json_type_string, "Coudln't parse addr field from candidate json.");
  if (!addr) return ErrorCode::Unknown;
  json_object* mapped = field(log, element, "mappedAddr", json_type_string,
                              "Coudln't parse mappedAddr field from candidate json.");
  if (!mapped) return ErrorCode::Unknown;
  json_object* port =
      field(log, element, "port", json_type_int, "Coudln't parse port field from candidate json.");
  if (!port) return ErrorCode::Unknown;
  json_object* mapped_port = field(log, element, "mappedPort", json_type_int,
                                   "Coudln't parse mapped port field from candidate json.");
  if (!mapped_port) return ErrorCode::Unknown;
  candidate->type = candidate_type_parse(json_object_get_string(type));
  copy_addr(candidate->addr, addr);
  copy_addr(candidate->addr_mapped, mapped);
  candidate->port = static_cast<uint16_t>(json_object_get_int64(port));
  candidate->port_mapped = static_cast<uint16_t>(json_object_get_int64(mapped_port));
  return ErrorCode::Success;
}

// A Base64 text into the front of a fixed field; the decoder's code, logged, when it does not fit
// or is not Base64.
ErrorCode decode_field(const Log* log, json_object* text, const char* name, uint8_t* out, size_t capacity) {
  // Goes in as the room available. The value it holds afterwards is not used, so a shorter text
  // fills only the front and the rest of the field keeps the zeros of the calloc'd record.
  size_t size = capacity;
  const ErrorCode err = base64_decode(json_object_get_string(text),
                                      static_cast<size_t>(json_object_get_string_len(text)), out, &size);
  if (err != ErrorCode::Success)
    log_printf(log, kLogError, "session_message_parse: Failed to decode %s: '%s'", name,
               json_object_get_string(text));
  return err;
}

// The connection request's fields; a schema failure is Unknown with its "Coudln't" line logged,
// a Base64 failure the decoder's code with its own line (marked in *decode_failed).
ErrorCode parse_conn_request(const Log* log, json_object* json, ConnectionRequest* request,
                             bool* decode_failed) {
  // Fields are read one after another into the zeroed request, and the first failure ends the
  // work. Values already stored stay there; session_message_parse then frees the whole record, so
  // nothing is cleaned up in this function.
  json_object* sid =
      field(log, json, "sid", json_type_int, "Coudln't parse sid field from connection request json.");
  if (!sid) return ErrorCode::Unknown;
  json_object* peer_sid = field(log, json, "peerSid", json_type_int,
                                "Coudln't parse peer sid field from connection request json.");
  if (!peer_sid) return ErrorCode::Unknown;
  json_object* skey =
      field(log, json, "skey", json_type_string, "Coudln't parse skey field from connection request json.");
  if (!skey) return ErrorCode::Unknown;
  // json_object_get_int would clamp a number above 2147483647. Reading 64 bits and then narrowing
  // lets an id such as 4000000000 through unchanged.
  request->sid = static_cast<uint32_t>(json_object_get_int64(sid));
  request->peer_sid = static_cast<uint32_t>(json_object_get_int64(peer_sid));

  ErrorCode err = decode_field(log, skey, "skey", request->skey, kSkeySize);
  if (err != ErrorCode::Success) {
    *decode_failed = true;
    return err;
  }

  // No line of its own when this field fails; the caller's schema line is the only trace.
  json_object* nat_type = field(log, json, "natType", json_type_int, nullptr);
  if (!nat_type) return ErrorCode::Unknown;
  request->nat_type = static_cast<uint8_t>(json_object_get_int64(nat_type));

  json_object* mac = field(log, json, "defaultRouteMacAddr", json_type_string,
                           "Coudln't parse defaultRouteMacAddr field from connection request json.");
  if (!mac) return ErrorCode::Unknown;
  // Six pairs of digits and five colons make 17 characters. A text of any other length is accepted
  // and leaves the address at zeros; only one of the right length with a wrong character fails the
  // request.
  if (json_object_get_string_len(mac) == 17 &&
      !parse_mac(json_object_get_string(mac), request->default_route_mac_addr))
    return ErrorCode::Unknown;

  json_object* hashed_id = field(log, json, "localHashedId", json_type_string,
                                 "Coudln't parse localHashedId field from connection request json.");
  if (!hashed_id) return ErrorCode::Unknown;
  err = decode_field(log, hashed_id, "localHashedId", request->local_hashed_id, kHashedIdSize);
  if (err != ErrorCode::Success) {
    *decode_failed = true;
    return err;
  }

  json_object* candidates = field(log, json, "candidate", json_type_array,
                                  "Coudln't parse candidate field from connection request json.");
  if (!candidates) return ErrorCode::Unknown;
  const size_t count = json_object_array_length(candidates);
  // An empty list is valid and keeps the pointer null. Allocating for a count of 0 may return
  // null, which would be mistaken for a lack of memory.
  if (count > 0) {
    request->candidates = static_cast<Candidate*>(std::calloc(count, sizeof(Candidate)));
    if (!request->candidates) return ErrorCode::Memory;
  }
  // Set before the elements are parsed, so the count matches the allocation even when one of them
  // fails; elements not reached are zeros.
  request->num_candidates = count;
  for (size_t i = 0; i < count; i++) {
    // The element is borrowed from the array. A JSON null in the list comes back as a null
    // pointer, which parse_candidate refuses by its type check.
    err = parse_candidate(log, json_object_array_get_idx(candidates, i), &request->candidates[i]);
    if (err != ErrorCode::Success) return err;
  }
  return ErrorCode::Success;
}

// The message text with "{}" inserted after "localPeerAddr": when its value does not open an
// object (blanks before a brace count as an object); the text itself when it needs no repair.
bool repair_local_peer_addr(const std::string& text, std::string* repaired) {
  // Works on the raw text because the malformed value would stop the JSON parser. For example,
  // {"localPeerAddr":,"sid":1} becomes {"localPeerAddr":{},"sid":1}. Only the first occurrence of
  // the key is looked at.
  const size_t key = text.find(kLocalPeerAddrKey);
  if (key == std::string::npos) return false;
  // sizeof counts the terminating NUL, so one less lands on the character right behind the colon.
  const size_t after_colon = key + sizeof(kLocalPeerAddrKey) - 1;
  size_t next = after_colon;
  while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next]))) next++;
  // When only blanks follow the colon up to the end of the text, the value counts as absent and
  // the braces are inserted too.
  if (next < text.size() && text[next] == '{') return false;
  *repaired = text;
  repaired->insert(after_colon, "{}");
  return true;
}

// Returns a new object owned by the caller. Text that ends before its value is complete gives
// null, because the tokener then waits for more input; characters behind a complete object are not
// treated as an error.
json_object* parse_whole(const std::string& text) {
  json_tokener* tokener = json_tokener_new();
  if (!tokener) return nullptr;
  json_object* object = json_tokener_parse_ex(tokener, text.c_str(), static_cast<int>(text.size()));
  if (object && json_tokener_get_error(tokener) != json_tokener_success) {
    json_object_put(object);
    object = nullptr;
  }
  json_tokener_free(tokener);
  return object;
}

}  // namespace

// Returns a string literal, never null. An unlisted action is written as "UNKNOWN", which
// action_parse reads back as 0.
const char* session_message_action_string(int32_t action) {
  switch (action) {
    case kSessionMessageActionOffer:
      return "OFFER";
    case kSessionMessageActionResult:
      return "RESULT";
    case kSessionMessageActionAccept:
      return "ACCEPT";
    case kSessionMessageActionTerminate:
      return "TERMINATE";
    default:
      return "UNKNOWN";
  }
}

// A RESULT with request id 5 in short form becomes
// {"action":"RESULT","reqId":5,"error":0,"connRequest":{}}. *out changes only on Success.
ErrorCode session_message_serialize(const HolepunchSession* session, const SessionMessage* message,
                                    bool short_form, std::string* out) {
  JsonPtr object(json_object_new_object());
  if (!object) return ErrorCode::Memory;
  if (!add(object.get(), "action", json_object_new_string(session_message_action_string(message->action))) ||
      !add(object.get(), "reqId", json_object_new_int(message->req_id)) ||
      !add(object.get(), "error", json_object_new_int(message->error))) {
    return ErrorCode::Memory;
  }
  json_object* request = nullptr;
  // The key is written even when there is nothing to tell, since session_message_parse refuses a
  // message without connRequest and reads an empty object as no request.
  if (short_form || !message->conn_request) {
    request = json_object_new_object();
  } else {
    ErrorCode err = ErrorCode::Success;
    request = conn_request_json(session, *message->conn_request, &err);
    if (!request) return err;
  }
  // Also catches a null from json_object_new_object above. The request belongs to add from here
  // on, so no path has to release it.
  if (!add(object.get(), "connRequest", request)) return ErrorCode::Memory;
  return write_json(object.get(), out) ? ErrorCode::Success : ErrorCode::Memory;
}

// The message text goes in as a string value, so its quotes are escaped once more in the output:
// {"action" appears as {\"action\".
ErrorCode session_message_envelope(const HolepunchSession* session, const std::string& message_text,
                                   std::string* out) {
  static constexpr char kPayloadPrefix[] = "ver=1.0, type=text, body=";
  char account_id[24];
  std::snprintf(account_id, sizeof(account_id), "%" PRId64, session->psn_account_id);
  // Two digits for each byte and one NUL at the end. Every snprintf writes three bytes, and the
  // next pair overwrites the NUL of the one before; a byte of 5 gives "05".
  char device_uid[kDeviceUniqueIdSize * 2 + 1];
  for (size_t i = 0; i < kDeviceUniqueIdSize; i++)
    std::snprintf(device_uid + i * 2, 3, "%02x", session->device_uid[i]);
  const std::string payload = kPayloadPrefix + message_text;

  JsonPtr object(json_object_new_object());
  JsonPtr to(json_object_new_array());
  JsonPtr recipient(json_object_new_object());
  if (!object || !to || !recipient) return ErrorCode::Memory;
  // The recipient is filled before it moves into the array, and the array before it moves into the
  // outer object, because each release empties its JsonPtr.
  if (!add(recipient.get(), "accountId", json_object_new_string(account_id)) ||
      !add(recipient.get(), "deviceUniqueId", json_object_new_string(device_uid)) ||
      !add(recipient.get(), "platform", json_object_new_string(session->console_ps5 ? "PS5" : "PS4")) ||
      !append(to.get(), recipient.release()) ||
      !add(object.get(), "channel", json_object_new_string("remote_play:1")) ||
      !add(object.get(), "payload",
           json_object_new_string_len(payload.data(), static_cast<int>(payload.size()))) ||
      !add(object.get(), "to", to.release())) {
    return ErrorCode::Memory;
  }
  return write_json(object.get(), out) ? ErrorCode::Success : ErrorCode::Memory;
}

// The returned object is parsed afresh and owned by the caller, so it outlives the notification,
// which is only read.
json_object* session_message_get_payload(const Log* log, json_object* notification) {
  json_object* payload = nullptr;
  // The payload is borrowed from the notification. The pointer is tested as well as the result
  // because a JSON null at this path is a null pointer.
  if (json_pointer_get(notification, "/body/data/sessionMessage/payload", &payload) != 0 || !payload) {
    log_printf(log, kLogError, "session_message_get_payload: Failed to get payload");
    log_printf(log, kLogVerbose, "%s",
               redact_account_ids(json_object_to_json_string_ext(notification, kWriteFlags)).c_str());
    return nullptr;
  }
  if (!json_object_is_type(payload, json_type_string)) {
    log_printf(log, kLogError, "session_message_get_payload: Payload is not a string");
    log_printf(log, kLogVerbose, "%s",
               redact_account_ids(json_object_to_json_string_ext(notification, kWriteFlags)).c_str());
    return nullptr;
  }
  const std::string payload_text(json_object_get_string(payload),
                                 static_cast<size_t>(json_object_get_string_len(payload)));
  const size_t body = payload_text.find(kBodyMarker);
  if (body == std::string::npos) {
    log_printf(log, kLogError, "session_message_get_payload: Failed to find body of payload");
    log_printf(log, kLogVerbose, "%s", redact_account_ids(payload_text).c_str());
    return nullptr;
  }
  // Everything behind the marker up to the end of the payload is taken as the message.
  const std::string text = payload_text.substr(body + sizeof(kBodyMarker) - 1);
  // Decides only whether a failed parse is logged below: without the key, null is returned with no
  // line from here.
  const bool has_key = text.find(kLocalPeerAddrKey) != std::string::npos;
  std::string repaired;
  const bool was_repaired = repair_local_peer_addr(text, &repaired);
  json_object* message = parse_whole(was_repaired ? repaired : text);
  if (!message && has_key) {
    const std::string payload_json = redact_account_ids(json_object_to_json_string_ext(payload, kWriteFlags));
    // After a repair both forms are logged, the repaired one first, so that a failure caused by
    // the repair can be told from one already in the received text.
    if (was_repaired) {
      log_printf(log, kLogError, "Couldn't parse the following fixed json: %s",
                 redact_account_ids(repaired).c_str());
      log_printf(log, kLogError, "%s", payload_json.c_str());
    }
    log_printf(log, kLogError, "Couldn't parse the following json: %s", redact_account_ids(text).c_str());
    log_printf(log, kLogError, "%s", payload_json.c_str());
  }
  return message;
}

// Copies what it needs, so message_json stays with the caller and may be released straight
// afterwards. *out is null after every failure.
ErrorCode session_message_parse(const Log* log, json_object* message_json, SessionMessage** out) {
  *out = nullptr;
  // A null message_json fails this type test as well and is logged as the JSON text null.
  if (!json_object_is_type(message_json, json_type_object)) return schema_failure(log, message_json);
  json_object* action = field(log, message_json, "action", json_type_string, nullptr);
  if (!action) return schema_failure(log, message_json);
  json_object* req_id =
      field(log, message_json, "reqId", json_type_int, "Coudln't parse reqid field from message json.");
  if (!req_id) return schema_failure(log, message_json);
  json_object* error =
      field(log, message_json, "error", json_type_int, "Coudln't parse error field from message json.");
  if (!error) return schema_failure(log, message_json);
  json_object* conn_request = field(log, message_json, "connRequest", json_type_object,
                                    "Coudln't parse connRequest field from message json.");
  if (!conn_request) return schema_failure(log, message_json);

  // Zeroed memory keeps conn_request null until it is allocated, which session_message_free relies
  // on for a half-filled record.
  auto* message = static_cast<SessionMessage*>(std::calloc(1, sizeof(SessionMessage)));
  if (!message) return ErrorCode::Memory;
  message->action = action_parse(json_object_get_string(action));
  message->req_id = static_cast<uint16_t>(json_object_get_int64(req_id));
  message->error = static_cast<int16_t>(json_object_get_int64(error));
  // An empty object is the short form: the message is complete and its conn_request stays null, so
  // users of the record must test that pointer.
  if (json_object_object_length(conn_request) == 0) {
    *out = message;
    return ErrorCode::Success;
  }

  message->conn_request = static_cast<ConnectionRequest*>(std::calloc(1, sizeof(ConnectionRequest)));
  if (!message->conn_request) {
    session_message_free(message);
    return ErrorCode::Memory;
  }
  // Needed because the decoder's failure may itself be Unknown, the code that otherwise means a
  // schema failure.
  bool decode_failed = false;
  const ErrorCode err = parse_conn_request(log, conn_request, message->conn_request, &decode_failed);
  if (err != ErrorCode::Success) {
    session_message_free(message);
    // Only a schema failure adds the schema line and the JSON. A decoding failure has logged its
    // own line, and Memory is passed on as it is.
    if (err == ErrorCode::Unknown && !decode_failed) return schema_failure(log, message_json);
    return err;
  }
  *out = message;
  return ErrorCode::Success;
}

// The candidates go first because their pointer lives in the request. Address texts are arrays
// inside each candidate and need no release of their own.
void session_message_free(SessionMessage* message) {
  if (!message) return;
  if (message->conn_request) std::free(message->conn_request->candidates);
  std::free(message->conn_request);
  std::free(message);
}

void print_candidate(const Log* log, const Candidate* candidate) {
  const char* header;
  switch (candidate->type) {
    case kCandidateStatic:
      header = "--------------REMOTE CANDIDATE--------------------";
      break;
    case kCandidateLocal:
      header = "--------------LOCAL CANDIDATE---------------------";
      break;
    case kCandidateStun:
      header = "--------------STUN CANDIDATE--------------------";
      break;
    case kCandidateDerived:
      header = "--------------DERIVED CANDIDATE--------------------";
      break;
    default:
      header = "--------------CANDIDATE TYPE UNKNOWN--------------";
      break;
  }
  log_printf(log, kLogVerbose, "%s", header);
  // The precision bounds the read to the field, so a text that fills it without a terminator is
  // not read past its end.
  log_printf(log, kLogVerbose, "Address: %.*s", static_cast<int>(kCandidateAddrKept), candidate->addr);
  log_printf(log, kLogVerbose, "Mapped Address: %.*s", static_cast<int>(kCandidateAddrKept),
             candidate->addr_mapped);
  log_printf(log, kLogVerbose, "Port: %u", candidate->port);
  log_printf(log, kLogVerbose, "Mapped Port: %u", candidate->port_mapped);
}

// Edits the text instead of a parsed tree, so it also serves text that failed to parse and JSON
// nested in a string. "accountId":"123" becomes "accountId":"", the escaped form
// \"accountId\":\"123\" becomes \"accountId\":\"\", and the number in "accountId":123, is removed
// up to the comma.
std::string redact_account_ids(std::string text) {
  static constexpr char kKey[] = "accountId";
  size_t from = 0;
  for (;;) {
    const size_t key = text.find(kKey, from);
    if (key == std::string::npos) return text;
    size_t i = key + sizeof(kKey) - 1;
    // Past the key's closing quote (escaped or not), blanks and the colon to the value.
    while (i < text.size() &&
           (text[i] == '\\' || text[i] == '"' || std::isspace(static_cast<unsigned char>(text[i]))))
      i++;
    // Without a colon the word is not a key here, so nothing is removed. The search goes on behind
    // it, which always moves forward.
    if (i >= text.size() || text[i] != ':') {
      from = i;
      continue;
    }
    i++;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
    // The value's opening quote, when it is a string.
    while (i < text.size() && (text[i] == '\\' || text[i] == '"')) i++;
    // A backslash ends the value as well as a quote, so the escaped closing quote of nested JSON
    // is kept. Commas, brackets and blanks end an unquoted number.
    size_t end = i;
    while (end < text.size() && text[end] != '"' && text[end] != '\\' && text[end] != ',' &&
           text[end] != '}' && text[end] != ']' && !std::isspace(static_cast<unsigned char>(text[end])))
      end++;
    text.erase(i, end - i);
    // The erased part has closed up, so i now points at the first character kept behind the value.
    from = i;
  }
}

}  // namespace core
