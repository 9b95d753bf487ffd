#pragma once
// `Ps5PlayerWindow`: the console player's window. Its key handling gives F11 and Esc to the
// player and turns Space, "m" and "q" (without Shift, Control, Option or Command) into player
// shortcuts; auto-repeats of those keys are swallowed.

#include <functional>
#include <string>

#include "CorvelMacNative/platform/api/windows/event.h"
#include "CorvelMacNative/platform/api/windows/window.h"

namespace player {

inline constexpr char kToggleTranslateAction[] = "toggle_translate";
inline constexpr char kToggleMuteAction[] = "toggle_mute";
inline constexpr char kToggleQualityAction[] = "toggle_quality";

class Ps5PlayerWindow final : public platform::Window {
 public:
  Ps5PlayerWindow(platform::Application& application, const platform::Rect& contentRect,
                  std::uint64_t styleMask, platform::Backing backing, bool defer);

  std::function<void()> onF11Pressed;
  // Whether Esc was handled.
  std::function<bool()> onEscapePressed;
  // Whether the shortcut (an action name) was taken.
  std::function<bool(const std::string& action)> onPlayerShortcut;

  // Whether the player took the key event.
  bool handleKeyEvent(const platform::Event& event);

  bool performKeyEquivalent(const platform::Event& event) override;
  bool keyDown(const platform::Event& event) override;
};

}  // namespace player
