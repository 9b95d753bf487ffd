// System-wide hot keys of the daemon: three default combinations, replaced as a whole by the
// host's "update_hotkeys". Each press of id 1, 2 or 3 is reported as {"event":"hotkey","key":...}.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "CorvelMacNative/daemon/commands/host_commands.h"
#include "CorvelMacNative/platform/api/system/hot_keys.h"

namespace devices {

using commands::HotKeyBinding;

constexpr std::uint32_t kHotKeySignature = platform::fourCharCode("CRVL");

// Option-R (id 1), F8 (id 2), Option-D (id 3).
std::vector<HotKeyBinding> defaultHotKeyBindings();

// The reported name of an id: "alt_r", "f8", "alt_d"; nothing for other ids.
std::optional<std::string_view> hotKeyName(std::uint32_t id);

// Installs handleHotKeyEvent for hot-key presses. Called once at launch.
void installHotKeyHandler(platform::HotKeyRegistry& registry = platform::HotKeyRegistry::shared());

// Unregisters every key in `hotKeyRefs` and registers `bindings` in order; a combination that
// cannot be registered is left out silently.
void registerHotKeys(std::vector<platform::HotKeyRef>& hotKeyRefs, const std::vector<HotKeyBinding>& bindings,
                     platform::HotKeyRegistry& registry = platform::HotKeyRegistry::shared());

// Emits the "hotkey" event for ids 1 to 3; answers 0 (handled) in every case.
int handleHotKeyEvent(const platform::HotKeyEvent& event);

}  // namespace devices
