/*
 * Ties key combinations to ids and ids to events for the host. registerHotKeys stores the
 * binding's id in the registration, a press brings that id back to handleHotKeyEvent, and
 * hotKeyName turns it into the text that is emitted. The caller owns the list of refs and must
 * pass the same list again, since it is what allows the old keys to be unregistered.
 */
#include "CorvelMacNative/daemon/devices/system_hot_keys.h"

#include "CorvelMacNative/daemon/commands/host_event.h"

namespace devices {

std::vector<HotKeyBinding> defaultHotKeyBindings() {
  return {
      {1, 15, platform::kOptionKey},  // Option-R
      {2, 100, 0},                    // F8
      {3, 2, platform::kOptionKey},   // Option-D
  };
}

std::optional<std::string_view> hotKeyName(std::uint32_t id) {
  switch (id) {
    case 1:
      return "alt_r";
    case 2:
      return "f8";
    case 3:
      return "alt_d";
    default:
      return std::nullopt;
  }
}

void installHotKeyHandler(platform::HotKeyRegistry& registry) { registry.installHandler(handleHotKeyEvent); }

void registerHotKeys(std::vector<platform::HotKeyRef>& hotKeyRefs, const std::vector<HotKeyBinding>& bindings,
                     platform::HotKeyRegistry& registry) {
  for (platform::HotKeyRef ref : hotKeyRefs) {
    if (ref != 0) registry.unregisterHotKey(ref);
  }
  hotKeyRefs.clear();
  for (const HotKeyBinding& binding : bindings) {
    const auto registration =
        registry.registerHotKey(binding.keyCode, binding.modifiers, {kHotKeySignature, binding.id});
    if (registration.status == platform::kHotKeyNoError && registration.ref != 0) {
      hotKeyRefs.push_back(registration.ref);
    }
  }
}

int handleHotKeyEvent(const platform::HotKeyEvent& event) {
  // A press without an identity becomes id 0, for which hotKeyName has no name, so nothing is
  // emitted.
  const std::uint32_t id = event.identity ? event.identity->id : 0;
  if (const auto name = hotKeyName(id)) commands::emitEvent({{"event", "hotkey"}, {"key", *name}});
  return 0;
}

}  // namespace devices
