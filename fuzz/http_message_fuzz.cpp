// Console HTTP answers: the response parser, the header-line parser and the header-end search on
// arbitrary bytes. Every node the parsers return must point inside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console_link/core/base/http_message.h"

namespace {

void checkInside(const core::HttpHeader* headers, const char* begin, const char* end) {
  for (; headers; headers = headers->next) {
    if (headers->key < begin || headers->key >= end || headers->value < begin || headers->value >= end)
      std::abort();
    if (std::strlen(headers->key) == 0 || std::strlen(headers->value) == 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> buf(data, data + size);
  buf.push_back('\0');  // keys and values are read as texts: keep a terminator past the input
  core::HttpResponse response;
  if (core::http_response_parse(&response, buf.data(), size) == core::ErrorCode::Success &&
      response.code <= 0) {
    std::abort();
  }
  checkInside(response.headers, buf.data(), buf.data() + buf.size());
  core::http_response_fini(&response);

  std::vector<char> lines(data, data + size);
  lines.push_back('\0');
  core::HttpHeader* headers = nullptr;
  core::http_header_parse(&headers, lines.data(), size);
  checkInside(headers, lines.data(), lines.data() + lines.size());
  core::http_header_free(headers);

  core::HttpHeaderEnd end;
  size_t consumed = 0;
  if (core::http_header_end_feed(&end, data, size, &consumed)) {
    if (consumed < 4 || consumed > size || std::memcmp(data + consumed - 4, "\r\n\r\n", 4) != 0) std::abort();
  }
  return 0;
}
