// The one table between the keyboard's key codes and X key symbols.
#include "CorvelMacNative/platform/desktop/key_symbols.h"

#include <gtest/gtest.h>
// clang-format off
#include <X11/keysym.h>
// clang-format on

namespace {

using platform::desktop::keyCodeForKeySym;
using platform::desktop::keySymForKeyCode;

TEST(KeySymbols, TheDaemonsKeysBothWays) {
  struct Case {
    std::uint16_t code;
    unsigned long symbol;
  };
  // The hot keys' defaults, Esc and the keys the player and the card handle.
  const Case cases[] = {{100, XK_F8},   {15, XK_r}, {2, XK_d},    {53, XK_Escape},   {103, XK_F11},
                        {49, XK_space}, {46, XK_m}, {12, XK_q},   {76, XK_KP_Enter}, {36, XK_Return},
                        {0, XK_a},      {29, XK_0}, {126, XK_Up}, {55, XK_Super_L},  {58, XK_Alt_L}};
  for (const Case& c : cases) {
    EXPECT_EQ(keyCodeForKeySym(c.symbol), c.code) << c.symbol;
    EXPECT_EQ(keySymForKeyCode(c.code), c.symbol) << c.code;
  }
}

TEST(KeySymbols, OtherSymbolsOfTheSameKeyAndUnknowns) {
  // Shifted letters, the keypad with Num Lock off and Shift-Tab are the same keys.
  EXPECT_EQ(keyCodeForKeySym(XK_R), 15);
  EXPECT_EQ(keyCodeForKeySym(XK_D), 2);
  EXPECT_EQ(keyCodeForKeySym(XK_KP_Home), 89);
  EXPECT_EQ(keyCodeForKeySym(XK_KP_7), 89);
  EXPECT_EQ(keyCodeForKeySym(XK_ISO_Left_Tab), 48);
  EXPECT_EQ(keySymForKeyCode(89), static_cast<unsigned long>(XK_KP_7));
  // A symbol with no key, and codes no key has (52 and 66 are gaps), give nothing.
  EXPECT_EQ(keyCodeForKeySym(XK_Greek_alpha), std::nullopt);
  EXPECT_EQ(keySymForKeyCode(52), std::nullopt);
  EXPECT_EQ(keySymForKeyCode(66), std::nullopt);
  EXPECT_EQ(keySymForKeyCode(500), std::nullopt);
}

TEST(KeySymbols, EveryCodeNamesASymbolThatLeadsBackToIt) {
  for (int code = 0; code < 256; ++code) {
    const auto symbol = keySymForKeyCode(static_cast<std::uint16_t>(code));
    if (symbol) {
      EXPECT_EQ(keyCodeForKeySym(*symbol), code) << code;
    }
  }
}

}  // namespace
