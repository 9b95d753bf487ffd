/*
 * Sends the session's HTTPS requests: posting a session message, logging the session list and
 * leaving the session. Each function builds a WebRequest on its stack and follows the same order:
 * start, headers, common options, request-specific options, perform. The answer is gathered by
 * curl_write_cb in a buffer that lives as long as the request object, whose destructor releases
 * everything on every return path. Requests of one session share look-ups and TLS sessions through
 * the record's share handle, so the record has to be set up first and must outlive them.
 */
#include "console_link/core/internet/holepunch_web.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace core {

namespace {

constexpr char kSessionsPath[] = "/api/sessionManager/v1/remotePlaySessions";
constexpr char kContentType[] = "Content-Type: application/json; charset=utf-8";

// One request's easy handle, response buffer and header list; released in that order's reverse.
class WebRequest {
 public:
  // Acquires nothing yet, so start has to succeed before any other method is used. The operation
  // name is kept as a pointer and must outlive the object; the callers pass static arrays.
  WebRequest(HolepunchSession* session, const char* operation) : session_(session), operation_(operation) {}
  ~WebRequest() {
    curl_slist_free_all(headers_);
    if (curl_) curl_easy_cleanup(curl_);
    std::free(buffer_.data);
  }
  // A copy would free the same handle, list and buffer twice, and the handle would still write to
  // the first object's buffer.
  WebRequest(const WebRequest&) = delete;
  WebRequest& operator=(const WebRequest&) = delete;

  // The empty buffer and the easy handle; false (logged) when either cannot be had.
  bool start() {
    // One zero byte, so that an answer without a body still reads as an empty string instead of a
    // null pointer.
    buffer_.data = static_cast<char*>(std::calloc(1, 1));
    curl_ = curl_easy_init();
    if (!buffer_.data || !curl_) {
      log_printf(session_->log, kLogError, "Curl could not init");
      return false;
    }
    return true;
  }

  void add_header(const char* line) {
    if (!line) return;
    // On failure curl_slist_append returns null and leaves the old list intact. Assigning that
    // null would lose the lines added so far, so only the new line is dropped.
    curl_slist* grown = curl_slist_append(headers_, line);
    if (grown) headers_ = grown;
  }

  // An option that cannot be set is logged and the request goes on.
  template <typename Value>
  void set(CURLoption option, const char* name, Value value) {
    // curl_easy_setopt is variadic and doesn't convert its argument, so numeric options must
    // arrive as long. That is why the callers write 1L or cast.
    const CURLcode code = curl_easy_setopt(curl_, option, value);
    if (code != CURLE_OK) {
      log_printf(session_->log, kLogWarning, "%s: CURL setopt %s failed with CURL error %s", operation_, name,
                 curl_easy_strerror(code));
    }
  }

  // The options every request has, up to the header list: the share handle, failure on an HTTP
  // error status, the URL, the time-out, HTTPS only with the peer verified.
  void set_common(const std::string& url) {
    set(CURLOPT_SHARE, "CURLOPT_SHARE", session_->curl_share);
    set(CURLOPT_FAILONERROR, "CURLOPT_FAILONERROR", 1L);
    set(CURLOPT_URL, "CURLOPT_URL", url.c_str());
    set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT", static_cast<long>(session_->web_timeout_ms));
    set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
    set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "https");
    set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L);
    set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L);
    if (session_->ca_file) set(CURLOPT_CAINFO, "CURLOPT_CAINFO", session_->ca_file);
    set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers_);
  }

  // The handle keeps the buffer's address, so the object must stay in place until the transfer is
  // over.
  void set_write_target() {
    set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", curl_write_cb);
    set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &buffer_);
  }

  CURLcode perform() {
    const CURLcode code = curl_easy_perform(curl_);
    // The handle still refers to the freed list, so an object serves a single perform; a further
    // request needs a new object.
    curl_slist_free_all(headers_);
    headers_ = nullptr;
    return code;
  }

  // Meaningful only after perform; it stays 0 when no HTTP answer came.
  long response_code() {
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  const WebResponseBuffer& buffer() const { return buffer_; }

 private:
  HolepunchSession* session_;
  const char* operation_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  WebResponseBuffer buffer_{};
};

// The service's base address and the path; false (logged) when the whole is longer than the
// limit, which is never cut to another path.
bool session_url(const HolepunchSession* session, const char* operation, const char* suffix,
                 std::string* url) {
  *url = std::string(session->web_base_url ? session->web_base_url : "") + kSessionsPath + "/" +
         session->session_id + suffix;
  // A URL of exactly kWebUrlMaxLength characters is still accepted.
  if (url->size() <= kWebUrlMaxLength) return true;
  log_printf(session->log, kLogError, "%s: Request URL is longer than %zu characters, not sent", operation,
             kWebUrlMaxLength);
  return false;
}

}  // namespace

ErrorCode http_send_session_message(HolepunchSession* session, const SessionMessage* message,
                                    bool short_form) {
  static constexpr char kOperation[] = "http_send_session_message";
  const Log* log = session->log;
  std::string text;
  // Two layers: the message becomes text first, and the envelope then wraps that text into the
  // request body. An error from either is returned before any request is made.
  ErrorCode err = session_message_serialize(session, message, short_form, &text);
  if (err != ErrorCode::Success) return err;
  std::string body;
  err = session_message_envelope(session, text, &body);
  if (err != ErrorCode::Success) return err;

  std::string url;
  // An overlong URL is reported as a network error although nothing was sent.
  if (!session_url(session, kOperation, "/sessionMessage", &url)) return ErrorCode::Network;
  WebRequest request(session, kOperation);
  if (!request.start()) return ErrorCode::Memory;
  request.add_header(session->header_line);
  request.add_header(kContentType);
  request.set_common(url);
  request.set(CURLOPT_POSTFIELDSIZE, "CURLOPT_POSTFIELDSIZE", static_cast<long>(body.size()));
  // libcurl keeps this pointer without copying the data, so body must stay unchanged until perform
  // returns. The explicit size set before it spares libcurl from measuring the text.
  request.set(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", body.c_str());
  request.set_write_target();

  // Only the log gets the redacted copy; the request carries the full body.
  const std::string logged_body = redact_account_ids(body);
  log_printf(log, kLogVerbose, "Message to send: %s", logged_body.c_str());
  const CURLcode code = request.perform();
  // CURLOPT_FAILONERROR turns a status of 400 or more into this code. A 404 therefore ends as
  // HttpNonOk, while a refused connection or an oversized answer ends as Network.
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    log_printf(log, kLogError,
               "http_send_session_message: Sending holepunch session message failed with HTTP code %ld.",
               request.response_code());
    log_printf(log, kLogVerbose, "Request Body: %s.", logged_body.c_str());
    return ErrorCode::HttpNonOk;
  }
  if (code != CURLE_OK) {
    log_printf(log, kLogError,
               "http_send_session_message: Sending holepunch session message failed with CURL error %s.",
               curl_easy_strerror(code));
    return ErrorCode::Network;
  }
  return ErrorCode::Success;
}

// Serves logging only: nothing is returned or stored in the record, and a failure ends in a log
// line.
void http_check_session(HolepunchSession* session, bool view) {
  static constexpr char kOperation[] = "http_check_session";
  const Log* log = session->log;
  WebRequest request(session, kOperation);
  if (!request.start()) return;
  // Addresses the whole collection, so the path has no session identifier and session_url isn't
  // used.
  const std::string url = std::string(session->web_base_url ? session->web_base_url : "") + kSessionsPath +
                          (view ? "?view=v1.0" : "");
  request.add_header(session->header_line);
  request.add_header(session->header_line_list);
  request.set_common(url);
  request.set_write_target();

  const CURLcode code = request.perform();
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    log_printf(log, kLogError, "http_check_session: Creating holepunch session failed with HTTP code %ld",
               request.response_code());
    return;
  }
  if (code != CURLE_OK) {
    log_printf(log, kLogError, "http_check_session: Creating holepunch session failed with CURL error %s",
               curl_easy_strerror(code));
    return;
  }
  json_tokener* tokener = json_tokener_new();
  if (!tokener) {
    log_printf(log, kLogError, "http_check_session: Couldn't create new json tokener");
    return;
  }
  const WebResponseBuffer& buffer = request.buffer();
  // The tokener takes the length as an int, so a larger size is treated as a parse failure instead
  // of being cast to a wrong value. JSON that ends too early gives null as well.
  json_object* json = buffer.size <= static_cast<size_t>(INT32_MAX)
                          ? json_tokener_parse_ex(tokener, buffer.data, static_cast<int>(buffer.size))
                          : nullptr;
  if (!json) {
    log_printf(log, kLogError, "http_check_session: Parsing JSON failed");
  } else {
    // The text belongs to the JSON object, so it has to be logged before the object is released.
    const char* pretty = json_object_to_json_string_ext(json, JSON_C_TO_STRING_PRETTY);
    log_printf(log, kLogVerbose, "http_check_session: retrieved session data \n%s",
               redact_account_ids(pretty).c_str());
    json_object_put(json);
  }
  json_tokener_free(tokener);
}

// True means only that the service accepted the request. holepunch_session_fini then waits for the
// notification that confirms the deletion.
bool delete_session(HolepunchSession* session) {
  static constexpr char kOperation[] = "delete_session";
  const Log* log = session->log;
  std::string url;
  if (!session_url(session, kOperation, "/members/me", &url)) return false;
  WebRequest request(session, kOperation);
  if (!request.start()) return false;
  request.add_header(session->header_line);
  request.add_header(kContentType);
  request.set_common(url);
  // Replaces the method name of what would otherwise be a GET, so no body is sent.
  request.set(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", "DELETE");
  request.set_write_target();

  const CURLcode code = request.perform();
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    log_printf(log, kLogError,
               "http_send_session_message: Sending holepunch session message failed with HTTP code %ld.",
               request.response_code());
    return false;
  }
  if (code != CURLE_OK) {
    log_printf(log, kLogError,
               "http_send_session_message: Sending holepunch session message failed with CURL error %s.",
               curl_easy_strerror(code));
    return false;
  }
  return true;
}

// libcurl may call this several times for one answer, and each call appends. Any return value
// other than the number of bytes offered makes libcurl abort the transfer with a write error.
size_t curl_write_cb(char* data, size_t size, size_t count, void* user) {
  auto* buffer = static_cast<WebResponseBuffer*>(user);
  // A product that wraps around or an answer beyond the limit fails the transfer.
  uint64_t bytes = 0;
  // The stored size never passes the limit, so the subtraction can't wrap. With the buffer exactly
  // full, only an empty piece is still accepted.
  if (__builtin_mul_overflow(static_cast<uint64_t>(size), static_cast<uint64_t>(count), &bytes) ||
      bytes > kWebResponseMaxSize - buffer->size) {
    std::fputs("curl_write_cb: response too large\n", stderr);
    return 0;
  }
  const size_t grown = buffer->size + static_cast<size_t>(bytes);
  // The result goes to a separate pointer because a failed realloc leaves the old block allocated;
  // the buffer keeps it, and the request's destructor frees it.
  char* data_grown = static_cast<char*>(std::realloc(buffer->data, grown + 1));
  if (!data_grown) {
    std::fputs("curl_write_cb: realloc failed\n", stderr);
    return 0;
  }
  buffer->data = data_grown;
  // With 5 bytes stored and 3 arriving, the block grows to 9, the new bytes go to offsets 5 to 7
  // and the closing zero to offset 8. The size becomes 8, without the zero.
  std::memcpy(buffer->data + buffer->size, data, static_cast<size_t>(bytes));
  buffer->size = grown;
  buffer->data[grown] = '\0';
  return static_cast<size_t>(bytes);
}

}  // namespace core
