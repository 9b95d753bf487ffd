// HTTP header lines and response status lines parsed in place, and the header-end search.
#include "console_link/core/base/http_message.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using core::ErrorCode;
using namespace std::string_literals;
using Lines = std::vector<std::pair<std::string, std::string>>;

// Table-driven checks of three steps in reading an HTTP message: splitting header lines into a
// linked list, reading the status line in front of them, and finding where the header block ends.
// The parse tests run each row through parse, collect and free in that order, since collect walks
// the nodes that the free call releases. The header-end tests feed bytes to a matcher whose state
// lives in an object the caller keeps between calls.
Lines collect(const core::HttpHeader* header) {
  Lines lines;
  for (; header; header = header->next) lines.emplace_back(header->key, header->value);
  return lines;
}

TEST(HttpHeaderParse, Table) {
  struct Case {
    // A std::string rather than a C string because one row holds a zero byte; the s suffix there
    // keeps the bytes behind it, and the expected list shows that parsing stops at the zero and
    // drops the line still open.
    std::string text;
    ErrorCode expected;
    Lines lines;  // list order: the last line first
  };
  // The first colon splits key from value and one blank after it is dropped, so "Key: a:b" gives
  // "a:b" and two blanks leave one. CRLF and a bare LF both end a line. An empty key or value
  // fails the whole parse, lines already read included.
  const Case cases[] = {
      {"Content-Length: 12\r\nRP-Nonce: abc\r\n\r\n",
       ErrorCode::Success,
       {{"RP-Nonce", "abc"}, {"Content-Length", "12"}}},
      {"Key:value\r\n", ErrorCode::Success, {{"Key", "value"}}},
      {"Key:  two blanks\n", ErrorCode::Success, {{"Key", " two blanks"}}},
      {"Key: a:b\r\n", ErrorCode::Success, {{"Key", "a:b"}}},
      {"\r\n\r\n", ErrorCode::Success, {}},
      {"x\r\nKey: v\r\n", ErrorCode::Success, {{"Key", "v"}}},  // one byte before a line end passes
      {"Key: open value", ErrorCode::Success, {}},              // still open at the end: dropped
      {"Key: v\r\nNext: cut\0Later: x\r\n"s, ErrorCode::Success, {{"Key", "v"}}},
      {"Key:\r\n", ErrorCode::InvalidData, {}},
      {"Key: \r\n", ErrorCode::InvalidData, {}},
      {": value\r\n", ErrorCode::InvalidData, {}},
      {"Key: v\r\nno colon here\r\n", ErrorCode::InvalidData, {}},
      {"ab\r\n", ErrorCode::InvalidData, {}},
      {"Key:", ErrorCode::InvalidData, {}},
      {"Key: ", ErrorCode::InvalidData, {}},
  };
  for (const Case& c : cases) {
    std::string buf = c.text;
    // The junk start value shows that the parser sets the list head itself, on success and failure
    // alike; if it did not, collect would follow 0x1 instead of seeing an empty list.
    core::HttpHeader* headers = reinterpret_cast<core::HttpHeader*>(0x1);
    EXPECT_EQ(core::http_header_parse(&headers, buf.data(), buf.size()), c.expected) << c.text;
    EXPECT_EQ(collect(headers), c.lines) << c.text;
    if (c.expected != ErrorCode::Success) {
      EXPECT_EQ(headers, nullptr);
    }
    core::http_header_free(headers);
  }
}

TEST(HttpResponseParse, Table) {
  struct Case {
    std::string text;
    ErrorCode expected;
    int32_t code;
    Lines lines;
  };
  const Case cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b10\r\n\r\n",
       ErrorCode::Success,
       403,
       {{"RP-Application-Reason", "80108b10"}}},
      {"HTTP/1.1 200 OK\nA: 1\nB: 2\n\n", ErrorCode::Success, 200, {{"B", "2"}, {"A", "1"}}},
      {"HTTP/1.1 200\r\n\r\n", ErrorCode::Success, 200, {}},
      {"HTTP/1.1 2147483647 Big\r\n\r\n", ErrorCode::Success, 2147483647, {}},
      {"HTTP/1.1 200 OK\n", ErrorCode::InvalidData, 0, {}},    // its only LF is the last byte
      {"HTTP/1.1 200 OK", ErrorCode::InvalidData, 0, {}},      // no LF
      {"HTTP/1.1 OK\r\n\r\n", ErrorCode::InvalidData, 0, {}},  // no number
      {"HTTP/1.1 000\r\n\r\n", ErrorCode::InvalidData, 0, {}},
      {"HTTP/1.1 -200\r\n\r\n", ErrorCode::InvalidData, 0, {}},
      {"HTTP/1.1 2147483648\r\n\r\n", ErrorCode::InvalidData, 0, {}},  // past 32 bits
      {"HTTP/1.1 99999999999999999999999\r\n\r\n", ErrorCode::InvalidData, 0, {}},
      {"HTTP/1.0 200 OK\r\n\r\n", ErrorCode::InvalidData, 0, {}},
      {"HTTP/1.1", ErrorCode::InvalidData, 0, {}},
      {"HTTP/1.1 200 OK\r\nbroken line\r\n\r\n", ErrorCode::InvalidData, 200, {}},
  };
  for (const Case& c : cases) {
    std::string buf = c.text;
    core::HttpResponse response;
    EXPECT_EQ(core::http_response_parse(&response, buf.data(), buf.size()), c.expected) << c.text;
    // The code is compared on success only; after a failure the header list must still be
    // walkable, and empty.
    if (c.expected == ErrorCode::Success) {
      EXPECT_EQ(response.code, c.code) << c.text;
    }
    EXPECT_EQ(collect(response.headers), c.lines) << c.text;
    core::http_response_fini(&response);
  }
  core::http_response_fini(nullptr);
}

TEST(HttpHeaderEnd, FoundAcrossPiecesWithTheStateCarried) {
  const std::string text = "HTTP/1.1 200 OK\r\nA: 1\r\n\r\nbody";
  // The blank line's CRLF CRLF starts at offset 21, so the end is 25: the bytes through the last
  // LF, without the body.
  const size_t expectedEnd = text.find("\r\n\r\n") + 4;
  // Every split point gives the same end.
  for (size_t split = 0; split <= text.size(); split++) {
    core::HttpHeaderEnd end;
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    size_t consumed = 0;
    size_t found = 0;
    // consumed counts within the piece just fed. With split 24 the first call returns false and
    // the second finds the last LF after 1 byte, 24 + 1 = 25; from split 25 on, the first call
    // already finds it.
    if (core::http_header_end_feed(&end, data, split, &consumed)) {
      found = consumed;
    } else {
      ASSERT_TRUE(core::http_header_end_feed(&end, data + split, text.size() - split, &consumed)) << split;
      found = split + consumed;
    }
    EXPECT_EQ(found, expectedEnd) << split;
  }
}

TEST(HttpHeaderEnd, OnlyCrLfCrLfEndsTheHeader) {
  const std::string notEnds[] = {"\n\n", "\r\r\n\n", "\r\n\n", "\n\r\n", "a\r\n\rb\n", "\r\n \r\n"};
  for (const std::string& text : notEnds) {
    core::HttpHeaderEnd end;
    size_t consumed = 0;
    EXPECT_FALSE(core::http_header_end_feed(&end, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                            &consumed))
        << text;
  }
  const std::string late = "\r\r\n\r\n";  // a CR after a CR restarts the sequence
  core::HttpHeaderEnd end;
  size_t consumed = 0;
  ASSERT_TRUE(core::http_header_end_feed(&end, reinterpret_cast<const uint8_t*>(late.data()), late.size(),
                                         &consumed));
  EXPECT_EQ(consumed, late.size());
}

}  // namespace
