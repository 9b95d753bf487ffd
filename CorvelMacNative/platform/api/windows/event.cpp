/*
 * Sorts event types into key and mouse events, and builds events whose window and window location
 * stay unset for routing to fill.
 */
#include "CorvelMacNative/platform/api/windows/event.h"

#include <cctype>

namespace platform {

bool isKeyEvent(EventType type) {
  return type == EventType::keyDown || type == EventType::keyUp || type == EventType::flagsChanged;
}

// Everything that isn't a key event counts here, scrollWheel included, so a new key type must be
// added to isKeyEvent.
bool isMouseEvent(EventType type) { return !isKeyEvent(type); }

Event Event::key(EventType type, std::uint16_t keyCode, std::string characters, std::uint64_t modifierFlags,
                 bool isARepeat) {
  Event event;
  event.type = type;
  event.keyCode = keyCode;
  event.modifierFlags = modifierFlags;
  event.charactersIgnoringModifiers = characters;
  // "A" becomes "a", but "!" stays "!". The unsigned cast matters because tolower is undefined for
  // negative char values.
  for (char& c : event.charactersIgnoringModifiers) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  event.characters = std::move(characters);
  event.isARepeat = isARepeat;
  return event;
}

Event Event::mouse(EventType type, Point locationInScreen, std::uint64_t modifierFlags) {
  Event event;
  event.type = type;
  event.locationInScreen = locationInScreen;
  event.modifierFlags = modifierFlags;
  event.clickCount = type == EventType::leftMouseDown || type == EventType::rightMouseDown ? 1 : 0;
  return event;
}

}  // namespace platform
