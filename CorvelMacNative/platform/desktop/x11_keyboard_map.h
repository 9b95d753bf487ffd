// The keyboard map of an X server as read over XCB: the key codes of key symbols, the symbols of a
// key, and which modifier bit the Super, Alt and Num Lock keys are mapped to.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace platform::desktop {

struct KeyboardMap {
  std::uint8_t minKey = 0;
  int perKey = 0;
  std::vector<xcb_keysym_t> symbols;
  std::array<std::vector<std::uint8_t>, 8> modifierKeys;

  static KeyboardMap read(xcb_connection_t* connection);

  // The first key that produces the symbol in its first two columns (plain or shifted), else 0.
  std::uint8_t keyFor(xcb_keysym_t symbol) const;
  // The symbol of the key in the column (0 plain, 1 shifted), else 0.
  xcb_keysym_t symbolOf(std::uint8_t key, int column) const;
  // The modifier bit that any of the symbols' keys is mapped to, else 0.
  std::uint16_t modifierFor(std::initializer_list<xcb_keysym_t> candidates) const;
};

}  // namespace platform::desktop
