/*
 * Searches a menu depth-first for the item whose key equivalent matches a key event; the first
 * match in list order wins.
 */
#include "CorvelMacNative/platform/api/windows/menu.h"

namespace platform {

const MenuItem* findKeyEquivalent(const Menu& menu, const Event& event) {
  constexpr std::uint64_t relevant =
      modifier::shift | modifier::control | modifier::option | modifier::command;
  for (const MenuItem& item : menu.items) {
    // An item without a key equivalent never matches, not even an event without characters.
    if (!item.keyEquivalent.empty() && item.keyEquivalent == event.charactersIgnoringModifiers &&
        (event.modifierFlags & relevant) == (item.keyEquivalentModifiers & relevant)) {
      return &item;
    }
    if (item.submenu) {
      if (const MenuItem* found = findKeyEquivalent(*item.submenu, event)) return found;
    }
  }
  return nullptr;
}

}  // namespace platform
