#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "CorvelMacNative/shared/game_window.h"
#include "CorvelMacNative/shared/hex_color.h"

using platform::Color;

namespace {

TEST(ParseHexColorTest, Table) {
  const Color fallback{0.1, 0.2, 0.3, 0.4};
  const Color orange{1.0, 128 / 255.0, 0.0, 1.0};
  const struct {
    std::optional<std::string> text;
    Color expected;
  } cases[] = {
      {"#FF8000", orange},
      {"ff8000", orange},
      {"  #ff8000 \n", orange},
      {"\t\u00A0#Ff8000\u3000\u2028", orange},  // white space outside ASCII as well
      {"000000", Color{0, 0, 0, 1}},
      {"#FFFFFF", Color{1, 1, 1, 1}},
      {"+FFFFF", Color{15 / 255.0, 1, 1, 1}},  // a "+" sign and five digits
      {"#-00000", Color{0, 0, 0, 1}},          // a "-" sign before zeros only
      {"-00001", fallback},
      {"++FFFF", fallback},
      {"+-0000", fallback},
      {"##FF8000", fallback},
      {"#FFF", fallback},
      {"#12345G", fallback},
      {"#FF80001", fallback},
      {"FF 800", fallback},
      {"# FF8000", fallback},
      {"0xFF80", fallback},
      {"", fallback},
      {" \n\t ", fallback},
      {"#", fallback},
      {"\u00A0", fallback},
      {"#ＦＦ8000", fallback},  // full-width letters are not hexadecimal digits
      {std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shared::parseHexColor(c.text, fallback), c.expected) << c.text.value_or("(absent)");
  }
}

TEST(IsGameWindowTest, Table) {
  const struct {
    const char* owner;
    const char* title;
    bool game;
  } cases[] = {
      {"Steam", "", true},  // the joined text is "steam "
      {"PS Remote Play", "", true},
      {"Finder", "Dolphin screenshots", true},
      {"Safari", "Moon light", false},
      {"Safari", "Moonlight streaming guide", true},
      {"PSRemotePlay", "Main", true},
      {"Streamer", "PXPLAY", true},
      {"PSPlay", "", true},
      {"CrossOver", "Elden Ring", true},
      {"Whisky", "", true},
      {"Ryujinx 1.1", "", true},
      {"PCSX2 v1.7", "", true},
      {"RPCS3", "", true},
      {"shadPS4", "", true},
      {"GeForceNOW", "", true},
      {"RetroArch", "", true},
      {"Remote", "Play", true},  // the space that joins them makes "remote play"
      {"Safari", "Remoteplay", false},
      {"ste", "am", false},
      {"", "", false},
      {"Tessavane", "Studio", false},
      {"WHIS\u212AY", "", true},   // KELVIN SIGN lower-cases to "k"
      {"WH\u0130SKY", "", false},  // "İ" lower-cases to "i" and a combining dot
      {"Xbox", "Halo", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shared::isGameWindow(c.owner, c.title), c.game) << c.owner << " | " << c.title;
}

}  // namespace
