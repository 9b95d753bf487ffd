// The keyboard's key codes (the position codes the daemon, its hot keys and its key handlers use:
// 100 = F8, 15 = R, 2 = D, 53 = Esc) and X key symbols, both ways. Hot keys, window input and the
// global key monitors share this one table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::desktop {

// The key code of an X key symbol. Letters match in either case; keypad keys match with Num Lock
// on or off (KP_7 and KP_Home are both keypad 7). Nothing for a symbol with no key code.
std::optional<std::uint16_t> keyCodeForKeySym(unsigned long keySym);

// The X key symbol of a key code (a letter's lower case, a keypad key's digit); nothing for a
// code the table does not have.
std::optional<unsigned long> keySymForKeyCode(std::uint16_t keyCode);

// The characters a key symbol types, as the platform's key events carry them: the character itself
// (Latin-1 and Unicode symbols), control characters for Esc, Return, Tab and Backspace, and the
// private-use function-key characters for arrows, F1-F20, Home, End, Page Up/Down and Delete.
// Empty for modifiers and other symbols.
std::string charactersForKeySym(unsigned long keySym);

}  // namespace platform::desktop
