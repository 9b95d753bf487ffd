#include "CorvelMacNative/platform/desktop/x11_keyboard_map.h"

#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>

namespace platform::desktop {

KeyboardMap KeyboardMap::read(xcb_connection_t* connection) {
  KeyboardMap map;
  const xcb_setup_t* setup = xcb_get_setup(connection);
  map.minKey = setup->min_keycode;
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  xcb_get_keyboard_mapping_reply_t* keys = xcb_get_keyboard_mapping_reply(
      connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), nullptr);
  if (keys != nullptr) {
    map.perKey = keys->keysyms_per_keycode;
    const xcb_keysym_t* first = xcb_get_keyboard_mapping_keysyms(keys);
    map.symbols.assign(first, first + xcb_get_keyboard_mapping_keysyms_length(keys));
    std::free(keys);
  }
  xcb_get_modifier_mapping_reply_t* modifiers =
      xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
  if (modifiers != nullptr) {
    const std::uint8_t* codes = xcb_get_modifier_mapping_keycodes(modifiers);
    for (int modifier = 0; modifier < 8; ++modifier) {
      for (int slot = 0; slot < modifiers->keycodes_per_modifier; ++slot) {
        const std::uint8_t code = codes[modifier * modifiers->keycodes_per_modifier + slot];
        if (code != 0) map.modifierKeys[static_cast<std::size_t>(modifier)].push_back(code);
      }
    }
    std::free(modifiers);
  }
  return map;
}

std::uint8_t KeyboardMap::keyFor(xcb_keysym_t symbol) const {
  if (perKey <= 0) return 0;
  for (int column = 0; column < std::min(perKey, 2); ++column) {
    for (std::size_t key = 0; key * static_cast<std::size_t>(perKey) < symbols.size(); ++key) {
      if (symbols[key * static_cast<std::size_t>(perKey) + static_cast<std::size_t>(column)] == symbol) {
        return static_cast<std::uint8_t>(minKey + key);
      }
    }
  }
  return 0;
}

xcb_keysym_t KeyboardMap::symbolOf(std::uint8_t key, int column) const {
  if (perKey <= 0 || key < minKey || column >= perKey) return 0;
  const std::size_t index = static_cast<std::size_t>(key - minKey) * static_cast<std::size_t>(perKey) +
                            static_cast<std::size_t>(column);
  return index < symbols.size() ? symbols[index] : 0;
}

std::uint16_t KeyboardMap::modifierFor(std::initializer_list<xcb_keysym_t> candidates) const {
  for (xcb_keysym_t symbol : candidates) {
    const std::uint8_t key = keyFor(symbol);
    if (key == 0) continue;
    for (std::size_t modifier = 0; modifier < modifierKeys.size(); ++modifier) {
      const auto& keys = modifierKeys[modifier];
      if (std::find(keys.begin(), keys.end(), key) != keys.end())
        return static_cast<std::uint16_t>(1u << modifier);
    }
  }
  return 0;
}

}  // namespace platform::desktop
