#include "CorvelMacNative/platform/api/text/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace platform {

namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string_view trimmedWhitespaceAndNewlines(std::string_view text) {
  // The characters with the White_Space property, as UTF-8: ASCII tab to carriage return and the
  // space, then the rest. A complete sequence at either end is read as that character whatever
  // ill-formed bytes come before it, since none of its bytes can continue an earlier sequence.
  static constexpr std::string_view kMultiByteSpaces[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  // Length of the white space at the front (or the back) of `rest`, or 0.
  const auto spaceAt = [](std::string_view rest, bool back) -> std::size_t {
    if (rest.empty()) return 0;
    const char c = back ? rest.back() : rest.front();
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (std::string_view space : kMultiByteSpaces)
      if (back ? rest.ends_with(space) : rest.starts_with(space)) return space.size();
    return 0;
  };
  while (std::size_t n = spaceAt(text, false)) text.remove_prefix(n);
  while (std::size_t n = spaceAt(text, true)) text.remove_suffix(n);
  return text;
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
  // Through ICU only to read ill-formed sequences inside as U+FFFD, as every function here does.
  return toUtf8(fromUtf8(trimmedWhitespaceAndNewlines(text)));
}

std::string trimWhitespace(std::string_view text) {
  const auto blank = [](UChar32 c) { return c == U'\t' || u_charType(c) == U_SPACE_SEPARATOR; };
  const icu::UnicodeString s = fromUtf8(text);
  int32_t start = 0;
  int32_t end = s.length();
  while (start < end && blank(s.char32At(start))) start = s.moveIndex32(start, 1);
  while (end > start) {
    const int32_t previous = s.moveIndex32(end, -1);
    if (!blank(s.char32At(previous))) break;
    end = previous;
  }
  return toUtf8(icu::UnicodeString(s, start, end - start));
}

std::string lowercased(std::string_view text) {
  icu::UnicodeString s = fromUtf8(text);
  s.toLower(icu::Locale::getRoot());
  return toUtf8(s);
}

std::string uppercased(std::string_view text) {
  icu::UnicodeString s = fromUtf8(text);
  s.toUpper(icu::Locale::getRoot());
  return toUtf8(s);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return fromUtf8(a).caseCompare(fromUtf8(b), U_FOLD_CASE_DEFAULT) == 0;
}

std::size_t wordCount(std::string_view text) {
  const icu::UnicodeString s = fromUtf8(text);
  std::size_t words = 0;
  bool inWord = false;
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
    const bool space = u_hasBinaryProperty(s.char32At(i), UCHAR_WHITE_SPACE);
    if (!space && !inWord) ++words;
    inWord = !space;
  }
  return words;
}

std::vector<std::string> graphemeClusters(std::string_view text) {
  const icu::UnicodeString s = fromUtf8(text);
  std::vector<std::string> clusters;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    // Without break data fall back to code points.
    for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
      clusters.push_back(toUtf8(icu::UnicodeString(s, i, s.moveIndex32(i, 1) - i)));
    }
    return clusters;
  }
  it->setText(s);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    clusters.push_back(toUtf8(icu::UnicodeString(s, start, end - start)));
  }
  return clusters;
}

std::size_t graphemeCount(std::string_view text) { return graphemeClusters(text).size(); }

namespace {

UChar32 firstScalar(const icu::UnicodeString& s) { return s.isEmpty() ? U_SENTINEL : s.char32At(0); }

bool isSingleScalar(const icu::UnicodeString& s) { return !s.isEmpty() && s.moveIndex32(0, 1) == s.length(); }

}  // namespace

bool isUppercaseCharacter(std::string_view character) {
  const icu::UnicodeString s = fromUtf8(character);
  if (s.isEmpty()) return false;
  if (isSingleScalar(s) && u_hasBinaryProperty(firstScalar(s), UCHAR_UPPERCASE)) return true;
  icu::UnicodeString upper = s;
  upper.toUpper(icu::Locale::getRoot());
  icu::UnicodeString lower = s;
  lower.toLower(icu::Locale::getRoot());
  // Unchanged by upper-casing, and cased: some case mapping changes it.
  return upper == s && lower != s;
}

bool isLetterCharacter(std::string_view character) {
  const icu::UnicodeString s = fromUtf8(character);
  return !s.isEmpty() && u_hasBinaryProperty(firstScalar(s), UCHAR_ALPHABETIC);
}

bool isNumberCharacter(std::string_view character) {
  const icu::UnicodeString s = fromUtf8(character);
  return !s.isEmpty() && u_getIntPropertyValue(firstScalar(s), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::size_t utf16Length(std::string_view text) { return static_cast<std::size_t>(fromUtf8(text).length()); }

}  // namespace platform
