/*
 * Decodes Base64 text into an 8-byte id by shifting six bits per character into an accumulator and
 * taking out a byte whenever eight are ready. The result reaches the caller only when the whole
 * text was valid.
 */
#include "console_link/bridge/account_id_base64.h"

#include <cstring>

namespace bridge {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool decodeAccountIdBase64(const char* text, uint8_t* out) {
  // Room for two ids: anything longer than that is refused as soon as it overflows.
  uint8_t bytes[2 * kAccountIdSize];
  int count = 0;
  uint32_t bits = 0;
  int bitCount = 0;
  bool valid = true;
  for (const char* p = text; *p != '\0' && *p != '='; p++) {
    if (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ') continue;
    const int value = sextet(*p);
    if (value < 0 || (bitCount + 6 >= 8 && count == static_cast<int>(sizeof bytes))) {
      valid = false;
      break;
    }
    bits = (bits << 6 | static_cast<uint32_t>(value)) & 0xffffff;
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      bytes[count++] = static_cast<uint8_t>(bits >> bitCount);
    }
  }
  // Eleven characters carry 66 bits: 8 bytes, with the 2 left over ignored.
  valid = valid && count == kAccountIdSize;
  if (valid) memcpy(out, bytes, kAccountIdSize);
  // Wipes the decoded id on failure too; a plain memset here could be optimised away.
  explicit_bzero(bytes, sizeof bytes);
  return valid;
}

}  // namespace bridge
