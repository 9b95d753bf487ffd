/*
 * Turns key events into player actions. Both entry points, performKeyEquivalent and keyDown, offer
 * the event to handleKeyEvent first and pass it to the base window when that returns false. F11
 * and Esc are tested ahead of the modifier check, so they also work with modifiers held. The other
 * keys match by character or by key code, so they still work on a layout that types something else
 * there.
 */
#include "CorvelMacNative/daemon/player/ps5_player_window.h"

#include <cctype>

namespace player {

namespace {

constexpr std::uint16_t kKeyF11 = 103;
constexpr std::uint16_t kKeyEscape = 53;
constexpr std::uint16_t kKeySpace = 49;
constexpr std::uint16_t kKeyM = 46;
constexpr std::uint16_t kKeyQ = 12;
constexpr std::uint64_t kShortcutBlockingModifiers = 0x1E0000;  // shift, control, option, command

std::string lowerCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

Ps5PlayerWindow::Ps5PlayerWindow(platform::Application& application, const platform::Rect& contentRect,
                                 std::uint64_t styleMask, platform::Backing backing, bool defer)
    : Window(application, contentRect, styleMask, backing, defer) {}

bool Ps5PlayerWindow::handleKeyEvent(const platform::Event& event) {
  if (event.keyCode == kKeyF11) {
    if (!event.isARepeat && onF11Pressed) onF11Pressed();
    return true;
  }
  // An Esc that the callback declines falls through and ends up as not taken.
  if (event.keyCode == kKeyEscape && onEscapePressed && onEscapePressed()) return true;
  // Caps Lock is not in the mask, which is why the characters are lowercased before matching.
  if ((event.modifierFlags & kShortcutBlockingModifiers) != 0) return false;

  const std::string c = lowerCased(event.charactersIgnoringModifiers);
  const char* action = nullptr;
  if (event.keyCode == kKeySpace || c == " ") {
    action = kToggleTranslateAction;
  } else if (c == "m" || event.keyCode == kKeyM) {
    action = kToggleMuteAction;
  } else if (c == "q" || event.keyCode == kKeyQ) {
    action = kToggleQualityAction;
  } else {
    return false;
  }
  // Holding M toggles once: repeats are taken without reaching the callback.
  if (event.isARepeat) return true;
  return onPlayerShortcut && onPlayerShortcut(action);
}

bool Ps5PlayerWindow::performKeyEquivalent(const platform::Event& event) {
  if (event.type == platform::EventType::keyDown && handleKeyEvent(event)) return true;
  return Window::performKeyEquivalent(event);
}

bool Ps5PlayerWindow::keyDown(const platform::Event& event) {
  if (handleKeyEvent(event)) return true;
  return Window::keyDown(event);
}

}  // namespace player
