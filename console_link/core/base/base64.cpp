// The core's face of the common Base64 codec: C-style buffers and the core's error codes.
#include "console_link/core/base/base64.h"

#include <cstdint>

#include "common/base64.h"

namespace core {

// The bound of SIZE_MAX - 1 keeps the added 1 for the NUL from wrapping to 0, the value reserved
// for failure. Four input bytes give 8 characters and a result of 9; an empty input still needs 1.
size_t base64_encoded_size(size_t length) {
  const std::optional<size_t> characters = base64::encodedLength(length);
  if (!characters || *characters > SIZE_MAX - 1) return 0;
  return *characters + 1;
}

ErrorCode base64_encode(const uint8_t* in, size_t in_len, char* out, size_t out_size) {
  const size_t needed = base64_encoded_size(in_len);
  // Zero here means the size overflowed, so it is refused before anything is written.
  if (needed == 0 || out_size < needed) return ErrorCode::BufTooSmall;
  base64::encodeTo({in, in_len}, out);
  out[needed - 1] = '\0';
  return ErrorCode::Success;
}

ErrorCode base64_decode(const char* text, size_t text_len, uint8_t* out, size_t* out_len, Base64Skip skip) {
  size_t written = 0;
  // The capacity goes in by value and the count comes back in a local, which is how *out_len stays
  // untouched on failure.
  switch (base64::decodeLenient({text, text_len},
                                skip == Base64Skip::Blanks ? base64::Skip::Blanks : base64::Skip::LineFeeds,
                                out, *out_len, &written)) {
    case base64::DecodeResult::Ok:
      *out_len = written;
      return ErrorCode::Success;
    case base64::DecodeResult::TooSmall:
      return ErrorCode::BufTooSmall;
    case base64::DecodeResult::Invalid:
      break;
  }
  return ErrorCode::InvalidData;
}

}  // namespace core
