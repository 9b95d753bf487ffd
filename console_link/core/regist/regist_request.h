// The registration request: its header text and its body, a 480-byte block that carries the
// encoded IV seed followed by the client's identity, encrypted with the payload cipher keyed from
// the ambassador and the PIN (or, on the internet path, the console's PSN values).
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/crypto/rpcrypt.h"
#include "console_link/core/regist/regist.h"

namespace core {

inline constexpr size_t kRegistAmbassadorSize = 16;
inline constexpr size_t kRegistBlockSize = 480;
inline constexpr size_t kRegistPayloadMax = 1024;
inline constexpr size_t kRegistHeaderMax = 256;  // with the terminating zero

// Fills payload (kRegistPayloadMax bytes) and the cipher for the answer. BufTooSmall when the
// identity text does not fit, the cipher's failure (Uninitialized without protocol constants,
// InvalidData for a target it has no derivation for) otherwise.
ErrorCode regist_format_payload(const RegistInfo* info, const uint8_t* ambassador, RpCrypt* crypt,
                                uint8_t* payload, size_t* payload_size);

// The request's header for a body of payload_size bytes into header (kRegistHeaderMax bytes).
// Unknown when the target has no RP-Version text, BufTooSmall when the header does not fit.
ErrorCode regist_format_header(const RegistInfo* info, size_t payload_size, char* header,
                               size_t* header_size);

}  // namespace core
