// The wake credential as the host passes it: hexadecimal text.
#pragma once

#include <cstdint>

namespace bridge {

// The first 16 characters of text (fewer when it ends earlier) read as a hexadecimal number, the
// way strtoull reads them: an optional "0x", digits up to the first other character.
uint64_t parseWakeCredential(const char* text);

}  // namespace bridge
