// Cryptographically strong random bytes from OpenSSL's generator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"

namespace core {

// Fills buffer with length random bytes; Unknown when the generator fails (callers fail their
// own operation then). Lengths beyond what the generator takes in one call are filled in parts.
ErrorCode random_bytes(uint8_t* buffer, size_t length);

// Four random bytes read as one number into *value; Unknown when the generator fails (the value
// is then left unchanged). The first TSN and the Takion tag come from here, so a failure must
// not pass as a number.
ErrorCode random_u32(uint32_t* value);

}  // namespace core
