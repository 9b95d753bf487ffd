// Synchronous pairing for the host (h04): a background registration whose outcome the calling
// thread waits for, with a bounded wait and a message for the user.
#pragma once

#include <chrono>
#include <cstdint>

#include "console_link/core/regist/regist.h"
#include "console_link/include/console_link.h"

namespace bridge {

inline constexpr std::chrono::milliseconds kPairingWaitLimit{20000};

inline constexpr int kAccountIdSize = 8;

// The PSN account id as the host writes it for h04: Base64 text of its 8 bytes, blanks (tab, line
// feed, carriage return, space) skipped anywhere, the first "=" ending the text. True only when
// exactly 8 bytes were decoded; out is then filled.
bool decodeAccountIdBase64(const char* text, uint8_t* out);

// The body of h04, with the wait limit and the registration's per-wait time-out as parameters.
int32_t pairConsole(const char* address, const char* accountIdBase64, int32_t loginPin, int32_t isPs5,
                    PairingResult* result, std::chrono::milliseconds waitLimit = kPairingWaitLimit,
                    uint64_t registTimeoutMs = core::kRegistTimeoutMs);

}  // namespace bridge
