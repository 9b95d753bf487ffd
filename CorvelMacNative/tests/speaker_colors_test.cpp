// Speaker colours: the palette index of a name, the speaker-name test and the coloured
// 'Name:' ranges of further lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/overlays/speaker_colors.h"

namespace {

using overlays::colorForSpeaker;
using overlays::findExtraSpeakerSpans;
using overlays::isLikelySpeakerName;
using overlays::SpeakerSpan;
using platform::Color;

const Color kPaletteB[8] = {
    {0.984, 0.749, 0.141, 1}, {0.376, 0.647, 0.980, 1}, {0.957, 0.447, 0.714, 1}, {0.204, 0.827, 0.600, 1},
    {0.655, 0.545, 0.980, 1}, {0.984, 0.573, 0.235, 1}, {0.133, 0.827, 0.933, 1}, {0.639, 0.902, 0.208, 1},
};
const Color kPaletteA[8] = {
    {0.376, 0.647, 0.980, 1}, {0.133, 0.827, 0.933, 1}, {0.957, 0.447, 0.714, 1}, {0.204, 0.827, 0.600, 1},
    {1.000, 1.000, 1.000, 1}, {0.220, 0.741, 0.973, 1}, {0.984, 0.443, 0.522, 1}, {0.176, 0.831, 0.749, 1},
};

TEST(SpeakerColor, HashesTheLowerCasedUtf16UnitsOfTheTrimmedName) {
  struct Case {
    const char* name;
    int index;
  };
  const Case cases[] = {
      {"abc", 3},        {"ab", 2},    {"x", 7},
      {"\u0111", 4},  // đ: one unit above 0xFF enters whole
      {"Abc", 3},        {" ABC:", 3}, {"\n:: abc ::\t", 3},
      {"\U0001F600", 0},  // two surrogate units (hashing the scalar value would give 7)
      {"", 0},           {"   \n", 0}, {" :: : ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(colorForSpeaker(c.name, 0, "name"), kPaletteB[c.index]);
    EXPECT_EQ(colorForSpeaker(c.name, 1, "line"), kPaletteA[c.index]);
  }
  // Every style but 1 uses palette B.
  for (const std::int64_t style : {-1, 2, 4, 5, 99})
    EXPECT_EQ(colorForSpeaker("x", style, "name"), kPaletteB[7]);
  EXPECT_EQ(colorForSpeaker("Name", 0, "name"), colorForSpeaker("nAME ", 0, "name"));
}

TEST(SpeakerColor, OffGivesOneColourPerStyle) {
  for (const char* name : {"abc", "x", "", "Lan"}) {
    EXPECT_EQ(colorForSpeaker(name, 1, "off"), (Color{1, 1, 1, 1}));
    for (const std::int64_t style : {-3, 0, 2, 3, 4, 5}) {
      EXPECT_EQ(colorForSpeaker(name, style, "off"), (Color{0.984, 0.749, 0.141, 1}));
    }
  }
  // Only the exact word switches colouring off.
  EXPECT_EQ(colorForSpeaker("x", 0, "Off"), kPaletteB[7]);
}

TEST(SpeakerName, LooksLikeAName) {
  struct Case {
    std::string text;
    bool likely;
  };
  const Case cases[] = {
      {"Al", true},
      {"A", false},
      {std::string(29, 'A'), false},
      {std::string(28, 'A'), true},
      {"anna", false},
      {"Dr. Lee", true},
      {"Mary-Jane O'Neil", true},
      {"One Two Three", true},
      {"One Two Three Four", false},
      {"  Ann  Lee  ", true},  // empty pieces between spaces are no words
      {"R2", true},
      {"Mr_X", false},
      {"123", false},
      {"O\u2019Brien", true},
      {"\u0110\u1ea1i Ca", true},  // Đại Ca
      {"E\u0301mile", true},       // decomposed É counts as one upper-case letter
      {"Ann\tLee", false},         // inner tab
      {"Ann:", false},
      {"Hey!", false},
      {"Ann, Lee", false},
      {"A1", true},
      {"\u0130\u0130\u0130\u0130", true},  // dotted capital I: four characters, not eight units
  };
  for (const Case& c : cases) EXPECT_EQ(isLikelySpeakerName(c.text), c.likely) << c.text;
}

TEST(SpeakerSpans, FurtherLinesThatBeginWithAName) {
  const Color anna = colorForSpeaker("Anna", 0, "name");
  struct Case {
    std::string text;
    const char* speakerColor;
    std::vector<SpeakerSpan> spans;
  };
  const Case cases[] = {
      {"Hello", "name", {}},
      {"Ann: b", "name", {}},                               // the first line is never examined
      {"Intro\nAnna: hi", "name", {{6, 6, anna}}},          // 'Anna: '
      {"Intro\nAnna: hi", "line", {{6, 8, anna}}},          // the whole line
      {"Intro\nAnna:   hi", "name", {{6, 8, anna}}},        // every space after the colon
      {"Hi \U0001F600\nAnna: hi", "name", {{6, 6, anna}}},  // the emoji is two units
      {"Intro\nAnna:", "name", {}},
      {"Intro\nAnna:  ", "name", {}},  // nothing but blanks after the colon
      {"Intro\nA: hi", "name", {}},    // colon at index 1
      {"Intro\n" + std::string(29, 'A') + ": hi", "name", {}},
      {"Intro\nAl:x",
       "name",
       {{6, 3, colorForSpeaker("Al", 0, "name")}}},  // the shortest line that can match
      {"Intro\nab: hi", "name", {}},                 // not a name
      {"Intro\n\nAnna: hi", "name", {{7, 6, anna}}},
      {"Intro\n", "name", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.speakerColor);
    EXPECT_EQ(findExtraSpeakerSpans(c.text, 0, c.speakerColor), c.spans);
  }

  const auto two = findExtraSpeakerSpans("Intro\nAnna: hi\nBob: yo\nplain", 1, "name");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (SpeakerSpan{6, 6, colorForSpeaker("Anna", 1, "name")}));
  EXPECT_EQ(two[1], (SpeakerSpan{15, 5, colorForSpeaker("Bob", 1, "name")}));
  // A 28-unit name is still a name.
  const std::string longName = "A" + std::string(27, 'a');
  EXPECT_EQ(findExtraSpeakerSpans("x\n" + longName + ": hi", 0, "name").size(), 1u);
}

}  // namespace
