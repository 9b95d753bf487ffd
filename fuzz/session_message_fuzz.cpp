// The console's session messages: extraction from a notification (with the "localPeerAddr"
// repair) and the reader, on arbitrary text. The first byte chooses whether the input is a whole
// notification or the message text inside a well-formed one. A message that parses must hold
// terminated address texts and as many candidates as it says.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console_link/core/base/log.h"
#include "console_link/core/internet/session_message.h"

namespace {

void discard(uint32_t, const char* text, void*) { (void)std::strlen(text); }

void readNotification(const core::Log* log, json_object* notification) {
  json_object* message_json = core::session_message_get_payload(log, notification);
  core::SessionMessage* message = nullptr;
  if (core::session_message_parse(log, message_json, &message) == core::ErrorCode::Success) {
    if (const core::ConnectionRequest* request = message->conn_request) {
      for (uint64_t i = 0; i < request->num_candidates; i++) {
        const core::Candidate& c = request->candidates[i];
        if (!std::memchr(c.addr, '\0', sizeof(c.addr)) ||
            !std::memchr(c.addr_mapped, '\0', sizeof(c.addr_mapped)))
          std::abort();
        core::print_candidate(log, &c);
      }
    }
    core::session_message_free(message);
  } else if (message != nullptr) {
    std::abort();
  }
  json_object_put(message_json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  core::Log log;
  core::log_init(&log, core::kLogAll, discard, nullptr);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  json_object* notification = nullptr;
  if (data[0] & 1) {
    notification = json_tokener_parse(text.c_str());
  } else {
    notification = json_object_new_object();
    json_object* body = json_object_new_object();
    json_object* payload_data = json_object_new_object();
    json_object* session_message = json_object_new_object();
    const std::string payload = "ver=1.0, type=text, body=" + text;
    json_object_object_add(session_message, "payload",
                           json_object_new_string_len(payload.data(), static_cast<int>(payload.size())));
    json_object_object_add(payload_data, "sessionMessage", session_message);
    json_object_object_add(body, "data", payload_data);
    json_object_object_add(notification, "body", body);
  }
  if (notification) readNotification(&log, notification);
  json_object_put(notification);
  (void)core::redact_account_ids(text);
  return 0;
}
