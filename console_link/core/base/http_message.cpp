/*
 * Splits an HTTP/1.1 answer into a status code and a header list without copying text.
 * http_response_parse checks the status line and hands the rest to http_header_parse, whose nodes
 * point into the caller's buffer, so that buffer must outlive the list. http_header_end_feed works
 * apart from them on raw bytes and tells a reader where the header block stops.
 */
#include "console_link/core/base/http_message.h"

#include <cstring>
#include <new>

namespace core {

namespace {

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

ErrorCode http_header_parse(HttpHeader** headers, char* buf, size_t length) {
  *headers = nullptr;
  // Frees the nodes built so far, so a failed parse never hands back a partial list.
  auto fail = [headers](ErrorCode err) {
    http_header_free(*headers);
    *headers = nullptr;
    return err;
  };
  size_t line = 0;  // start of the current line (its key)
  size_t pos = 0;
  while (pos < length && buf[pos] != '\0') {
    const char c = buf[pos];
    if (isLineEnd(c)) {
      // CR and LF of one line end each close an "empty line" of at most one byte.
      if (pos - line > 1) return fail(ErrorCode::InvalidData);
      line = pos + 1;
      pos++;
      continue;
    }
    // The key ends at the first colon; later ones fall inside the value, which runs to the line
    // end.
    if (c != ':') {
      pos++;
      continue;
    }
    if (pos == line) return fail(ErrorCode::InvalidData);  // empty key
    buf[pos] = '\0';
    size_t value = pos + 1;
    // Skips one space only; further spaces stay in the value.
    if (value < length && buf[value] == ' ') value++;
    if (value >= length || buf[value] == '\0') return fail(ErrorCode::InvalidData);
    size_t valueEnd = value;
    while (valueEnd < length && buf[valueEnd] != '\0' && !isLineEnd(buf[valueEnd])) valueEnd++;
    if (valueEnd >= length || buf[valueEnd] == '\0') return ErrorCode::Success;  // value still open: dropped
    if (valueEnd == value) return fail(ErrorCode::InvalidData);                  // empty value
    buf[valueEnd] = '\0';
    auto* node = new (std::nothrow) HttpHeader{buf + line, buf + value, *headers};
    if (!node) return fail(ErrorCode::Memory);
    *headers = node;
    line = valueEnd + 1;
    pos = valueEnd + 1;
  }
  return ErrorCode::Success;
}

void http_header_free(HttpHeader* headers) {
  while (headers) {
    // Read before the delete, since the node is gone afterwards.
    HttpHeader* next = headers->next;
    delete headers;
    headers = next;
  }
}

ErrorCode http_response_parse(HttpResponse* response, char* buf, size_t length) {
  // Both fields are set before the first check, so http_response_fini can follow any failure.
  response->code = 0;
  response->headers = nullptr;
  static constexpr char kPrefix[] = "HTTP/1.1 ";
  constexpr size_t kPrefixLen = sizeof(kPrefix) - 1;
  // Besides guarding memcmp, the length test keeps length - 1 below from wrapping.
  if (length < kPrefixLen || std::memcmp(buf, kPrefix, kPrefixLen) != 0) return ErrorCode::InvalidData;
  size_t lf = kPrefixLen;
  while (lf < length && buf[lf] != '\n') lf++;
  if (lf >= length - 1) return ErrorCode::InvalidData;  // no LF, or nothing after it
  if (buf[lf - 1] == '\r') buf[lf - 1] = '\0';
  buf[lf] = '\0';

  // Decimal status code, bounded to 32 bits; anything else is not a status line.
  int64_t code = 0;
  size_t p = kPrefixLen;
  // Stops at the first non-digit: "200 OK" gives 200, while a line without digits leaves 0 and is
  // refused.
  for (; p < lf && buf[p] >= '0' && buf[p] <= '9'; p++) {
    code = code * 10 + (buf[p] - '0');
    if (code > INT32_MAX) return ErrorCode::InvalidData;
  }
  if (code == 0) return ErrorCode::InvalidData;
  response->code = static_cast<int32_t>(code);
  return http_header_parse(&response->headers, buf + lf + 1, length - lf - 1);
}

void http_response_fini(HttpResponse* response) {
  if (!response) return;
  http_header_free(response->headers);
  response->headers = nullptr;
}

// The state counts how much of CR LF CR LF has been matched, 0 to 4. *consumed is written only
// when the result is true.
bool http_header_end_feed(HttpHeaderEnd* end, const uint8_t* data, size_t length, size_t* consumed) {
  uint8_t state = end->state;
  for (size_t i = 0; i < length; i++) {
    const uint8_t c = data[i];
    if (c == '\r') {
      // A CR out of place still counts as a possible first one, so CR CR LF CR LF is found.
      state = state == 2 ? 3 : 1;
    } else if (c == '\n') {
      state = state == 1 ? 2 : state == 3 ? 4 : 0;
    } else {
      state = 0;
    }
    if (state == 4) {
      end->state = state;
      *consumed = i + 1;
      return true;
    }
  }
  // Keeps a partial match for the next piece: with CR LF at the end of one and CR LF opening the
  // next, the second call returns true with 2 consumed.
  end->state = state;
  return false;
}

}  // namespace core
