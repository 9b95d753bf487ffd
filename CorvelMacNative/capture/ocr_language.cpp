#include "CorvelMacNative/capture/ocr_language.h"

#include <array>
#include <cctype>

namespace capture {
namespace {

constexpr std::array<std::string_view, 16> kFastRefused = {
    "ja", "ko", "zh", "ru", "uk", "bg", "sr", "el", "ar", "he", "fa", "th", "hi", "bn", "ta", "te",
};

// Unicode white space and line separators outside ASCII, as UTF-8.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

std::size_t leadingSpaceLength(std::string_view text) {
  if (!text.empty() && (text[0] == ' ' || (text[0] >= '\t' && text[0] <= '\r'))) {
    return 1;
  }
  for (std::string_view space : kUnicodeSpaces) {
    if (text.starts_with(space)) {
      return space.size();
    }
  }
  return 0;
}

std::size_t trailingSpaceLength(std::string_view text) {
  if (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) {
    return 1;
  }
  for (std::string_view space : kUnicodeSpaces) {
    if (text.ends_with(space)) {
      return space.size();
    }
  }
  return 0;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lowerPrefix[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view trimWhitespace(std::string_view text) {
  while (std::size_t n = leadingSpaceLength(text)) {
    text.remove_prefix(n);
  }
  while (std::size_t n = trailingSpaceLength(text)) {
    text.remove_suffix(n);
  }
  return text;
}

OcrLanguageSpec parseOcrLanguageSpec(std::string_view spec) {
  OcrLanguageSpec result;
  std::string_view rest = trimWhitespace(spec);
  if (startsWithIgnoringCase(rest, "rawdoc-hq:")) {
    result.highQuality = true;
    rest = trimWhitespace(rest.substr(10));
  } else if (startsWithIgnoringCase(rest, "rawdoc:")) {
    rest = trimWhitespace(rest.substr(7));
  }
  bool fastRequested = false;
  if (rest.starts_with("fast:")) {
    fastRequested = true;
    rest = trimWhitespace(rest.substr(5));
  } else if (rest.starts_with("accurate:")) {
    rest = trimWhitespace(rest.substr(9));
  }
  result.language = rest.empty() ? "en-US" : std::string(rest);
  result.fast = fastRequested && !result.highQuality && isFastModeLanguage(result.language);
  return result;
}

bool isFastModeLanguage(std::string_view language) {
  std::string lower(trimWhitespace(language));
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (std::string_view code : kFastRefused) {
    if (lower == code) {
      return false;
    }
    if (lower.size() > code.size() && lower.starts_with(code) &&
        (lower[code.size()] == '-' || lower[code.size()] == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace capture
