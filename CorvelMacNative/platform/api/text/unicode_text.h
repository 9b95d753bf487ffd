// Unicode text operations on UTF-8 strings, with ICU: trimming white space, letter case,
// user-perceived characters (grapheme clusters) and UTF-16 lengths. Ill-formed UTF-8 is read
// with each damaged sequence as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Without leading and trailing white space and line breaks (every character with the Unicode
// White_Space property, no-break spaces included).
std::string trimWhitespaceAndNewlines(std::string_view text);
// The same trimming as a view into `text`, whose bytes are otherwise left as they are (ill-formed
// UTF-8 included); no ICU, for readers of short values such as colours and language names.
std::string_view trimmedWhitespaceAndNewlines(std::string_view text);

// Without leading and trailing white space, line breaks kept: tabs and space separators
// (U+0020, no-break spaces, U+3000, ...).
std::string trimWhitespace(std::string_view text);

// Case mappings under the root locale (full mappings: "ß" upper-cases to "SS").
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// Equal once both are case-folded (full folding: "STRASSE" equals "straße").
bool equalIgnoringCase(std::string_view a, std::string_view b);

// Number of runs of characters between white space (line breaks count as white space).
std::size_t wordCount(std::string_view text);

// Grapheme clusters, each as its UTF-8 text, in order.
std::vector<std::string> graphemeClusters(std::string_view text);
std::size_t graphemeCount(std::string_view text);

// Tests of one user-perceived character (a grapheme cluster, as graphemeClusters gives them).
// Upper case: a single scalar with the Uppercase property, or a cased character that
// upper-casing leaves unchanged ("É", "Ǆ"; not "1"). Letter: its first scalar is alphabetic.
// Number: its first scalar has a numeric type ("7", "Ⅻ", "½").
bool isUppercaseCharacter(std::string_view character);
bool isLetterCharacter(std::string_view character);
bool isNumberCharacter(std::string_view character);

// Length in UTF-16 code units.
std::size_t utf16Length(std::string_view text);

}  // namespace platform
