// The PSN account id as the host writes it for h04: Base64 text of its 8 bytes.
#pragma once

#include <cstdint>

namespace bridge {

inline constexpr int kAccountIdSize = 8;

// Standard alphabet; blanks (tab, line feed, carriage return, space) are skipped anywhere and the
// first "=" ends the text. True only when exactly 8 bytes were decoded; out is then filled.
bool decodeAccountIdBase64(const char* text, uint8_t* out);

}  // namespace bridge
