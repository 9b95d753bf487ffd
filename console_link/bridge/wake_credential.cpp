/*
 * Turns credential text into a 64-bit number through a bounded, zero-filled copy.
 */
#include "console_link/bridge/wake_credential.h"

#include <cstdlib>
#include <cstring>

namespace bridge {

uint64_t parseWakeCredential(const char* text) {
  char digits[17] = {};
  // The last byte stays zero and ends the string. Sixteen hexadecimal digits fill 64 bits exactly,
  // so the parse cannot overflow; "1f" gives 31.
  strncpy(digits, text, sizeof digits - 1);
  return strtoull(digits, nullptr, 16);
}

}  // namespace bridge
