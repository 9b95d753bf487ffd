// Keyboard and mouse events as tests inject them and views, windows and monitors receive them.
#pragma once

#include <cstdint>
#include <string>

#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"

namespace platform {

class Window;

enum class EventType : std::uint8_t {
  keyDown,
  keyUp,
  flagsChanged,
  leftMouseDown,
  leftMouseUp,
  leftMouseDragged,
  rightMouseDown,
  rightMouseUp,
  mouseMoved,
  scrollWheel,
};

// One bit per event type, for monitors that want only some kinds.
using EventMask = std::uint64_t;
constexpr EventMask eventMask(EventType type) { return EventMask{1} << static_cast<unsigned>(type); }
inline constexpr EventMask kAnyEventMask = ~EventMask{0};

bool isKeyEvent(EventType type);
bool isMouseEvent(EventType type);

// Modifier key flags, the bit values the platform uses (0x1E0000 = shift, control, option and
// command).
namespace modifier {
inline constexpr std::uint64_t capsLock = 1u << 16;
inline constexpr std::uint64_t shift = 1u << 17;
inline constexpr std::uint64_t control = 1u << 18;
inline constexpr std::uint64_t option = 1u << 19;
inline constexpr std::uint64_t command = 1u << 20;
inline constexpr std::uint64_t numericPad = 1u << 21;
inline constexpr std::uint64_t function = 1u << 23;
inline constexpr std::uint64_t deviceIndependentMask = 0xFFFF0000u;
}  // namespace modifier

struct Event {
  EventType type = EventType::keyDown;
  std::uint16_t keyCode = 0;
  std::uint64_t modifierFlags = 0;
  std::string characters;                   // as typed, modifiers applied
  std::string charactersIgnoringModifiers;  // as the key is labelled (lower case for letters)
  bool isARepeat = false;
  int clickCount = 0;
  Point locationInScreen;    // mouse position, screen coordinates
  Point locationInWindow;    // filled by routing for the window that receives the event
  Window* window = nullptr;  // filled by routing: the window that receives the event
  double deltaX = 0;
  double deltaY = 0;
  MonotonicTime timestamp{};

  static Event key(EventType type, std::uint16_t keyCode, std::string characters,
                   std::uint64_t modifierFlags = 0, bool isARepeat = false);
  static Event mouse(EventType type, Point locationInScreen, std::uint64_t modifierFlags = 0);
};

}  // namespace platform
