// Random bytes through OpenSSL's default generator.
#include "console_link/core/base/random_bytes.h"

#include <openssl/rand.h>

#include <climits>
#include <cstring>

namespace core {

ErrorCode random_bytes(uint8_t* buffer, size_t length) {
  // RAND_bytes takes an int length.
  while (length > 0) {
    // A request for INT_MAX + 10 bytes takes two rounds, INT_MAX and then 10, so the cast below
    // never yields a negative length.
    const size_t part = length < static_cast<size_t>(INT_MAX) ? length : static_cast<size_t>(INT_MAX);
    if (RAND_bytes(buffer, static_cast<int>(part)) != 1) return ErrorCode::Unknown;
    buffer += part;
    length -= part;
  }
  return ErrorCode::Success;
}

ErrorCode random_u32(uint32_t* value) {
  uint8_t bytes[sizeof *value];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return ErrorCode::Unknown;
  // Copying the raw bytes leaves the number in the host's byte order, which makes no difference
  // for random bits.
  memcpy(value, bytes, sizeof bytes);
  return ErrorCode::Success;
}

}  // namespace core
