#include "CorvelMacNative/shared/hex_color.h"

#include <cstdint>

#include "CorvelMacNative/platform/api/text/unicode_text.h"
#include "common/hex_digit.h"

namespace shared {

namespace {

// Six characters read as an unsigned hexadecimal number. A leading "+" is a sign; a leading
// "-" is allowed only before zeros (the value is then 0).
std::optional<std::uint32_t> readHex(std::string_view digits) {
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::uint32_t value = 0;
  for (char c : digits) {
    const int digit = hex::digitValue(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

}  // namespace

platform::Color parseHexColor(std::optional<std::string_view> text, const platform::Color& fallback) {
  if (!text) return fallback;
  std::string_view digits = platform::trimmedWhitespaceAndNewlines(*text);
  if (digits.empty()) return fallback;
  if (digits.front() == '#') digits.remove_prefix(1);
  if (digits.size() != 6) return fallback;
  const std::optional<std::uint32_t> value = readHex(digits);
  if (!value) return fallback;
  return platform::Color{((*value >> 16) & 0xFF) / 255.0, ((*value >> 8) & 0xFF) / 255.0,
                         (*value & 0xFF) / 255.0, 1.0};
}

}  // namespace shared
