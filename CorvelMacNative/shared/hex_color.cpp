#include "CorvelMacNative/shared/hex_color.h"

#include <cstdint>

#include "common/hex_digit.h"

namespace shared {

namespace {

// Length of the Unicode white space or line break that starts `text`, or 0.
std::size_t leadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = static_cast<unsigned char>(text[0]);
  if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) return 1;
  static constexpr std::string_view multiByte[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view space : multiByte) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailingSpace(std::string_view text) {
  if (text.empty()) return 0;
  if (leadingSpace(text.substr(text.size() - 1)) == 1) return 1;
  for (std::size_t length = 2; length <= 3 && length <= text.size(); ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    if (leadingSpace(tail) == length) return length;
  }
  return 0;
}

std::string_view trimmed(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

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
  std::string_view digits = trimmed(*text);
  if (digits.empty()) return fallback;
  if (digits.front() == '#') digits.remove_prefix(1);
  if (digits.size() != 6) return fallback;
  const std::optional<std::uint32_t> value = readHex(digits);
  if (!value) return fallback;
  return platform::Color{((*value >> 16) & 0xFF) / 255.0, ((*value >> 8) & 0xFF) / 255.0,
                         (*value & 0xFF) / 255.0, 1.0};
}

}  // namespace shared
