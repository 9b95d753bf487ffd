// Remote Play protocol versions ("targets") and their RP-Version texts, and the texts of the
// console's RP-Application-Reason codes.
#pragma once

#include <cstdint>

namespace core {

// Protocol versions: a PS4 speaking "8.0", "9.0" or "10.0"; a PS5 speaking "1.0", or one whose
// version text is not recognised.
inline constexpr int32_t kTargetPs4V8 = 800;
inline constexpr int32_t kTargetPs4V9 = 900;
inline constexpr int32_t kTargetPs4V10 = 1000;
inline constexpr int32_t kTargetPs5Unknown = 1000000;
inline constexpr int32_t kTargetPs5V1 = 1000100;

// "8.0", "9.0", "10.0" or "1.0" for the targets 800, 900, 1000 and 1000100; null for any other.
const char* rp_version_string(int32_t target);

// The target of an RP-Version text: for a PS5 1000100 for "1.0" and 1000000 for anything else;
// for a PS4 800, 900 or 1000, and 0 for anything else (a null text included).
int32_t rp_version_parse(const char* text, bool is_ps5);

// The text of an RP-Application-Reason code; "unknown" for codes without one.
const char* app_reason_string(uint32_t code);

}  // namespace core
