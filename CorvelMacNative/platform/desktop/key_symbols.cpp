/*
 * Translates between X key symbols and position codes by scanning one constant table of pairs from
 * the top, and turns a symbol into the UTF-8 text it types. The two lookups read the same table in
 * opposite directions, so a row added there changes both, and the order of rows with the same code
 * decides the reverse answer. The text function does not use that table: it tests numeric ranges
 * first, then a short list of special symbols, and encodes the resulting code point. Nothing here
 * changes at run time, so calls need no setup or order.
 */
#include "CorvelMacNative/platform/desktop/key_symbols.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <utility>

namespace platform::desktop {

namespace {

// One pairing of a position code with a symbol; a key that produces several symbols takes several
// rows.
struct KeyEntry {
  std::uint16_t code;
  unsigned long keySym;
};

// The first entry of a code is the symbol that code stands for; later entries of the same code are
// other symbols the same key produces.
constexpr KeyEntry kKeys[] = {
    {0, XK_a},
    {1, XK_s},
    {2, XK_d},
    {3, XK_f},
    {4, XK_h},
    {5, XK_g},
    {6, XK_z},
    {7, XK_x},
    {8, XK_c},
    {9, XK_v},
    {10, XK_section},
    {11, XK_b},
    {12, XK_q},
    {13, XK_w},
    {14, XK_e},
    {15, XK_r},
    {16, XK_y},
    {17, XK_t},
    {18, XK_1},
    {19, XK_2},
    {20, XK_3},
    {21, XK_4},
    {22, XK_6},
    {23, XK_5},
    {24, XK_equal},
    {25, XK_9},
    {26, XK_7},
    {27, XK_minus},
    {28, XK_8},
    {29, XK_0},
    {30, XK_bracketright},
    {31, XK_o},
    {32, XK_u},
    {33, XK_bracketleft},
    {34, XK_i},
    {35, XK_p},
    {36, XK_Return},
    {37, XK_l},
    {38, XK_j},
    {39, XK_apostrophe},
    {40, XK_k},
    {41, XK_semicolon},
    {42, XK_backslash},
    {43, XK_comma},
    {44, XK_slash},
    {45, XK_n},
    {46, XK_m},
    {47, XK_period},
    {48, XK_Tab},
    {48, XK_ISO_Left_Tab},
    {49, XK_space},
    {50, XK_grave},
    {51, XK_BackSpace},
    {53, XK_Escape},
    {54, XK_Super_R},
    {55, XK_Super_L},
    {56, XK_Shift_L},
    {57, XK_Caps_Lock},
    {58, XK_Alt_L},
    {59, XK_Control_L},
    {60, XK_Shift_R},
    {61, XK_Alt_R},
    {61, XK_ISO_Level3_Shift},
    {62, XK_Control_R},
    {64, XK_F17},
    {65, XK_KP_Decimal},
    {65, XK_KP_Delete},
    {67, XK_KP_Multiply},
    {69, XK_KP_Add},
    {71, XK_Num_Lock},
    {72, XF86XK_AudioRaiseVolume},
    {73, XF86XK_AudioLowerVolume},
    {74, XF86XK_AudioMute},
    {75, XK_KP_Divide},
    {76, XK_KP_Enter},
    {78, XK_KP_Subtract},
    {79, XK_F18},
    {80, XK_F19},
    {81, XK_KP_Equal},
    {82, XK_KP_0},
    {82, XK_KP_Insert},
    {83, XK_KP_1},
    {83, XK_KP_End},
    {84, XK_KP_2},
    {84, XK_KP_Down},
    {85, XK_KP_3},
    {85, XK_KP_Page_Down},
    {86, XK_KP_4},
    {86, XK_KP_Left},
    {87, XK_KP_5},
    {87, XK_KP_Begin},
    {88, XK_KP_6},
    {88, XK_KP_Right},
    {89, XK_KP_7},
    {89, XK_KP_Home},
    {90, XK_F20},
    {91, XK_KP_8},
    {91, XK_KP_Up},
    {92, XK_KP_9},
    {92, XK_KP_Page_Up},
    {96, XK_F5},
    {97, XK_F6},
    {98, XK_F7},
    {99, XK_F3},
    {100, XK_F8},
    {101, XK_F9},
    {103, XK_F11},
    {105, XK_F13},
    {106, XK_F16},
    {107, XK_F14},
    {109, XK_F10},
    {111, XK_F12},
    {113, XK_F15},
    {114, XK_Help},
    {114, XK_Insert},
    {115, XK_Home},
    {116, XK_Page_Up},
    {117, XK_Delete},
    {118, XK_F4},
    {119, XK_End},
    {120, XK_F2},
    {121, XK_Page_Down},
    {122, XK_F1},
    {123, XK_Left},
    {124, XK_Right},
    {125, XK_Down},
    {126, XK_Up},
};

// Upper-case Latin letters are the lower-case ones plus this.
constexpr unsigned long kCaseOffset = XK_a - XK_A;

}  // namespace

// Each symbol has a single row, so row order does not matter in this direction. Code 0 is a real
// key (A), so callers must test whether the result holds a value, not whether it is nonzero.
std::optional<std::uint16_t> keyCodeForKeySym(unsigned long keySym) {
  // Only A to Z are folded, since the table lists letters in lower case: XK_A (0x41) plus 0x20 is
  // XK_a (0x61), which gives code 0.
  if (keySym >= XK_A && keySym <= XK_Z) keySym += kCaseOffset;
  for (const KeyEntry& entry : kKeys) {
    if (entry.keySym == keySym) return entry.code;
  }
  return std::nullopt;
}

std::optional<unsigned long> keySymForKeyCode(std::uint16_t keyCode) {
  for (const KeyEntry& entry : kKeys) {
    // Stopping at the first match gives a key's main symbol: 82 returns XK_KP_0, not XK_KP_Insert.
    // A round trip can therefore change the symbol: XK_Insert gives 114, which gives XK_Help.
    if (entry.code == keyCode) return entry.keySym;
  }
  return std::nullopt;
}

namespace {

// Encodes one code point in one to four bytes, the lead byte marking the length and each later
// byte carrying six bits. 0xE9 becomes C3 A9, and 0xF700 becomes EF 9C 80.
std::string utf8(std::uint32_t codePoint) {
  std::string out;
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return out;
}

struct SymbolCharacter {
  unsigned long keySym;
  std::uint32_t codePoint;
};

// Symbols whose character cannot be computed from their number. Keypad arrows share the code
// points of the plain arrows, while keypad Enter stays distinct from Return.
constexpr SymbolCharacter kControlCharacters[] = {
    {XK_Escape, 0x1B},       {XK_Return, 0x0D},    {XK_KP_Enter, 0x03},    {XK_Tab, 0x09},
    {XK_ISO_Left_Tab, 0x19}, {XK_BackSpace, 0x7F}, {XK_Up, 0xF700},        {XK_Down, 0xF701},
    {XK_Left, 0xF702},       {XK_Right, 0xF703},   {XK_Delete, 0xF728},    {XK_Home, 0xF729},
    {XK_End, 0xF72B},        {XK_Page_Up, 0xF72C}, {XK_Page_Down, 0xF72D}, {XK_KP_Up, 0xF700},
    {XK_KP_Down, 0xF701},    {XK_KP_Left, 0xF702}, {XK_KP_Right, 0xF703},
};

}  // namespace

std::string charactersForKeySym(unsigned long keySym) {
  // In these ranges the symbol's number is its code point, so case is kept here; 0x7F to 0x9F are
  // control codes and fall through.
  if ((keySym >= 0x20 && keySym <= 0x7E) || (keySym >= 0xA0 && keySym <= 0xFF)) {
    return utf8(static_cast<std::uint32_t>(keySym));
  }
  // X writes other Unicode characters as 0x01000000 plus the code point: 0x010020AC is the euro
  // sign, U+20AC.
  if (keySym >= 0x01000100 && keySym <= 0x0110FFFF)
    return utf8(static_cast<std::uint32_t>(keySym - 0x01000000));
  if (keySym >= XK_KP_0 && keySym <= XK_KP_9)
    return utf8(static_cast<std::uint32_t>('0' + (keySym - XK_KP_0)));
  // F1 to F20 are consecutive in both numberings, so F5 gives 0xF704 + 4 = 0xF708.
  if (keySym >= XK_F1 && keySym <= XK_F20) return utf8(static_cast<std::uint32_t>(0xF704 + (keySym - XK_F1)));
  for (const SymbolCharacter& entry : kControlCharacters) {
    if (entry.keySym == keySym) return utf8(entry.codePoint);
  }
  return {};
}

}  // namespace platform::desktop
