/*
 * Checks UTF-8 by measuring one sequence at a time from its lead byte; isValidUtf8 steps through
 * the text by those lengths until one is negative or the text ends.
 */
#include "CorvelMacNative/platform/api/text/utf8.h"

#include <cstddef>

namespace platform {

int utf8SequenceLength(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return 1;
  int length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // C0 and C1 are left out because they could only start overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    // Text that ends early is malformed too: E2 82 alone returns -2, its two good bytes negated.
    if (std::size_t(i) >= bytes.size()) return -i;
    const auto byte = static_cast<unsigned char>(bytes[std::size_t(i)]);
    const bool ok = i == 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
    if (!ok) return -i;
  }
  return length;
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const int length = utf8SequenceLength(text);
    if (length < 0) return false;
    text.remove_prefix(std::size_t(length));
  }
  return true;
}

}  // namespace platform
