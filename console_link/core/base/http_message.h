// Parsing of the console's HTTP/1.1 answers in place, and the search for the end of a header block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"

namespace core {

// One header line. Key and value point into the parsed buffer; only the node is allocated.
struct HttpHeader {
  const char* key;
  const char* value;
  HttpHeader* next;
};

struct HttpResponse {
  int32_t code;
  HttpHeader* headers;  // in reverse order of appearance
};

// Parses header lines in place (NUL bytes replace the separators), up to `length` bytes or the
// first NUL. Each line is put at the head of the list. 11 on a malformed line, 4 when a node
// cannot be allocated; on failure the list is freed and `*headers` is null.
ErrorCode http_header_parse(HttpHeader** headers, char* buf, size_t length);

// Frees the nodes of a list (not the texts they point to).
void http_header_free(HttpHeader* headers);

// Parses "HTTP/1.1 <code> ..." and the header lines after it, in place. 11 when the status line is
// malformed or the code is not a positive number that fits 32 bits.
ErrorCode http_response_parse(HttpResponse* response, char* buf, size_t length);

// Frees the response's header list; a null response is ignored.
void http_response_fini(HttpResponse* response);

// Finds the CR LF CR LF that ends a header block across any number of pieces. `state` starts at 0
// and is carried from one call to the next.
struct HttpHeaderEnd {
  uint8_t state = 0;
};

// Feeds `data`; true when the header ended inside it, with `*consumed` the bytes of `data` up to
// and including the final LF.
bool http_header_end_feed(HttpHeaderEnd* end, const uint8_t* data, size_t length, size_t* consumed);

}  // namespace core
