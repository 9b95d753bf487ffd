// Base64 (RFC 4648, standard alphabet, "=" padding) for binary values in protocol headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"

namespace core {

// Bytes an encoding of `length` input bytes needs: 4 characters per started group of 3, plus the
// terminating NUL. Zero when that would not fit in size_t.
size_t base64_encoded_size(size_t length);

// Writes the Base64 text of `in` and a NUL. 12 when `out_size` cannot hold all characters and the
// NUL (the output is then incomplete).
ErrorCode base64_encode(const uint8_t* in, size_t in_len, char* out, size_t out_size);

// The bytes between characters that decoding passes over: line feeds (protocol headers), or every
// blank (tab, line feed, carriage return, space) in text a user typed.
enum class Base64Skip { LineFeeds, Blanks };

// Decodes `text` into `out`. The `skip` bytes are passed over and the first "=" ends the text. 11 on
// any other byte outside the alphabet, 12 when `*out_len` (the capacity) is too small. On success
// `*out_len` holds the bytes written; on failure it is left as it was.
ErrorCode base64_decode(const char* text, size_t text_len, uint8_t* out, size_t* out_len,
                        Base64Skip skip = Base64Skip::LineFeeds);

}  // namespace core
