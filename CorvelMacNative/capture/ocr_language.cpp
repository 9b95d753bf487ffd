/*
 * Splits a language specification into language, speed and quality, and knows which languages the
 * fast level refuses. Parsing peels prefixes from the left and trims after each: " RawDoc:
 * fast:de-DE" becomes "de-DE" with fast set.
 */
#include "CorvelMacNative/capture/ocr_language.h"

#include <array>
#include <cctype>

#include "CorvelMacNative/platform/api/text/unicode_text.h"

namespace capture {
namespace {

constexpr std::array<std::string_view, 16> kFastRefused = {
    "ja", "ko", "zh", "ru", "uk", "bg", "sr", "el", "ar", "he", "fa", "th", "hi", "bn", "ta", "te",
};

bool startsWithIgnoringCase(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    // The cast matters because std::tolower is undefined for negative char values, which bytes
    // above 127 can be.
    if (std::tolower(static_cast<unsigned char>(text[i])) != lowerPrefix[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

OcrLanguageSpec parseOcrLanguageSpec(std::string_view spec) {
  OcrLanguageSpec result;
  std::string_view rest = platform::trimmedWhitespaceAndNewlines(spec);
  if (startsWithIgnoringCase(rest, "rawdoc-hq:")) {
    result.highQuality = true;
    rest = platform::trimmedWhitespaceAndNewlines(rest.substr(10));
  } else if (startsWithIgnoringCase(rest, "rawdoc:")) {
    rest = platform::trimmedWhitespaceAndNewlines(rest.substr(7));
  }
  bool fastRequested = false;
  // Unlike the rawdoc prefixes, the level prefixes are matched in lower case only.
  if (rest.starts_with("fast:")) {
    fastRequested = true;
    rest = platform::trimmedWhitespaceAndNewlines(rest.substr(5));
  } else if (rest.starts_with("accurate:")) {
    rest = platform::trimmedWhitespaceAndNewlines(rest.substr(9));
  }
  result.language = rest.empty() ? "en-US" : std::string(rest);
  // Fast is a wish that high quality or the language can overrule: "fast:ja-JP" yields "ja-JP"
  // with fast off.
  result.fast = fastRequested && !result.highQuality && isFastModeLanguage(result.language);
  return result;
}

bool isFastModeLanguage(std::string_view language) {
  std::string lower(platform::trimmedWhitespaceAndNewlines(language));
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (std::string_view code : kFastRefused) {
    if (lower == code) {
      return false;
    }
    // A code must be followed by a separator, so "te-IN" is refused while "tel" is not taken for
    // "te".
    if (lower.size() > code.size() && lower.starts_with(code) &&
        (lower[code.size()] == '-' || lower[code.size()] == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace capture
