/*
 * Picks a palette colour for a speaker's name and finds the 'Name:' prefixes on the later lines of
 * a subtitle. findExtraSpeakerSpans cuts the text at line feeds, lets isLikelySpeakerName judge
 * what stands before a line's first colon, and takes the colour from colorForSpeaker, so a name
 * found here matches the colour a direct call gives for the same style. Nothing is remembered
 * between calls; the results follow from the arguments and two constant palettes.
 */
#include "CorvelMacNative/overlays/speaker_colors.h"

#include <array>
#include <string>

#include "CorvelMacNative/platform/api/text/unicode_text.h"
#include "CorvelMacNative/platform/api/text/utf16_text.h"

namespace overlays {
namespace {

using platform::Color;

// Palette A goes with yellow text, palette B with every other style.
constexpr std::array<Color, 8> kPaletteA = {{
    {0.376, 0.647, 0.980, 1},
    {0.133, 0.827, 0.933, 1},
    {0.957, 0.447, 0.714, 1},
    {0.204, 0.827, 0.600, 1},
    {1.000, 1.000, 1.000, 1},
    {0.220, 0.741, 0.973, 1},
    {0.984, 0.443, 0.522, 1},
    {0.176, 0.831, 0.749, 1},
}};
// The order of the entries matters: the hash picks by index, so moving one recolours speakers.
// Entry 0 also serves empty names and, in this palette, the "off" setting.
constexpr std::array<Color, 8> kPaletteB = {{
    {0.984, 0.749, 0.141, 1},
    {0.376, 0.647, 0.980, 1},
    {0.957, 0.447, 0.714, 1},
    {0.204, 0.827, 0.600, 1},
    {0.655, 0.545, 0.980, 1},
    {0.984, 0.573, 0.235, 1},
    {0.133, 0.827, 0.933, 1},
    {0.639, 0.902, 0.208, 1},
}};

// Returns a view into the argument, whose characters must outlive it. Inner colons stay: "::A:B:"
// becomes "A:B".
std::string_view trimColons(std::string_view text) {
  while (!text.empty() && text.front() == ':') text.remove_prefix(1);
  while (!text.empty() && text.back() == ':') text.remove_suffix(1);
  return text;
}

std::uint32_t fnv1a(std::u16string_view units) {
  std::uint32_t hash = 2166136261u;
  for (const char16_t unit : units) {
    hash ^= unit;  // the whole 16-bit unit in one step
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

Color colorForSpeaker(std::string_view name, std::int64_t visualStyle, std::string_view speakerColor) {
  // Two trims are needed because colons can hide white space: " Anna : " becomes "Anna :", then
  // "Anna " without the colon, then "Anna".
  const std::string once = platform::trimWhitespaceAndNewlines(name);
  const std::string trimmed = platform::trimWhitespaceAndNewlines(trimColons(once));
  const bool yellow = visualStyle == 1;
  if (speakerColor == "off") return yellow ? Color{1, 1, 1, 1} : kPaletteB[0];
  const auto& palette = yellow ? kPaletteA : kPaletteB;
  if (trimmed.empty()) return palette[0];
  const auto units = platform::utf8ToUtf16(platform::lowercased(trimmed));
  // Text that cannot be converted counts as hash 0 and gets the first colour.
  return palette[(units ? fnv1a(*units) : 0u) % 8];
}

bool isLikelySpeakerName(std::string_view text) {
  const std::string trimmed = platform::trimWhitespaceAndNewlines(text);
  const std::vector<std::string> characters = platform::graphemeClusters(trimmed);
  if (characters.size() < 2 || characters.size() > 28) return false;
  if (!platform::isUppercaseCharacter(characters.front())) return false;

  int words = 0;
  bool inWord = false;
  // Counting bytes works because no multi-byte UTF-8 character contains the byte of a space; a run
  // of spaces separates words only once.
  for (const char c : trimmed) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++words;
    }
  }
  if (words < 1 || words > 3) return false;

  bool anyLetter = false;
  for (const std::string& c : characters) {
    const bool letter = platform::isLetterCharacter(c);
    anyLetter = anyLetter || letter;
    if (!letter && !platform::isNumberCharacter(c) && c != " " && c != "'" && c != "\u2019" && c != "-" &&
        c != ".") {
      return false;
    }
  }
  return anyLetter;
}

std::vector<SpeakerSpan> findExtraSpeakerSpans(std::string_view text, std::int64_t visualStyle,
                                               std::string_view speakerColor) {
  std::vector<SpeakerSpan> spans;
  const auto converted = platform::utf8ToUtf16(text);
  if (!converted) return spans;
  const std::u16string_view units = *converted;
  const std::size_t length = units.size();
  std::size_t position = 0;
  // Each round starts from a line feed, which is why the first line is never examined. In
  // "Hi\nAnna: go" the feed is at 2 and the line starts at 3; its colon is at 4, so the span is
  // start 3, length 6, including one space.
  while (true) {
    const std::size_t feed = units.find(u'\n', position);
    if (feed == std::u16string_view::npos) break;
    const std::size_t start = feed + 1;
    if (start >= length) break;
    std::size_t end = units.find(u'\n', start);
    if (end == std::u16string_view::npos) end = length;
    const std::u16string_view line = units.substr(start, end - start);

    const std::size_t colon = line.find(u':');
    if (line.size() >= 4 && colon != std::u16string_view::npos && colon >= 2 && colon <= 28 &&
        colon + 1 < line.size()) {
      const auto name = platform::utf16ToUtf8(line.substr(0, colon));
      const auto rest = platform::utf16ToUtf8(line.substr(colon + 1));
      const std::string speaker = name ? platform::trimWhitespace(*name) : std::string();
      if (!speaker.empty() && rest && !platform::trimWhitespace(*rest).empty() &&
          isLikelySpeakerName(speaker)) {
        const Color color = colorForSpeaker(speaker, visualStyle, speakerColor);
        std::size_t covered = line.size();
        if (speakerColor != "line") {
          covered = colon + 1;
          while (covered < line.size() && line[covered] == u' ') ++covered;
        }
        spans.push_back({static_cast<std::int64_t>(start), static_cast<std::int64_t>(covered), color});
      }
    }
    if (end == length) break;
    // Stay on the feed that ends this line, since the next round needs it to find the following
    // line; stepping past it would skip that line.
    position = end;
  }
  return spans;
}

}  // namespace overlays
