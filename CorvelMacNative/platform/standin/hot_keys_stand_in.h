// The stand-in for system-wide hot keys: it keeps the registrations in memory; a test presses a
// combination and the installed handlers receive the identity of every registration that
// matches, as the system's event dispatch would. A combination can be marked as held by another
// application, and then cannot be registered. A subprocess test presses keys through its scene
// file: "hotKeyPresses": [{"keyCode": 100, "modifiers": 0, "afterMs": 0}] presses on the main
// queue, that long after the program installed its first handler on the process's registry.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "CorvelMacNative/platform/api/system/hot_keys.h"

namespace platform {

class StandInHotKeyRegistry final : public HotKeyRegistry {
 public:
  void installHandler(Handler handler) override;
  Registration registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                              HotKeyIdentity identity) override;
  int unregisterHotKey(HotKeyRef ref) override;

  // Test side.
  // Another application holds (or no longer holds) the combination.
  void markTaken(std::uint32_t keyCode, std::uint32_t modifiers, bool taken = true);
  // Presses the combination: every handler receives one event per matching registration, in
  // registration order, on the calling thread. Returns the number of registrations that matched.
  int press(std::uint32_t keyCode, std::uint32_t modifiers);
  // Delivers one event whose identity cannot be read.
  void pressUnreadable();

  struct Registered {
    HotKeyRef ref;
    std::uint32_t keyCode;
    std::uint32_t modifiers;
    HotKeyIdentity identity;
  };
  std::vector<Registered> registered() const;
  std::size_t handlerCount() const;
  // Forgets registrations, handlers and taken combinations.
  void reset();

 private:
  void deliver(const std::vector<HotKeyEvent>& events);

  mutable std::mutex mutex_;
  std::vector<Handler> handlers_;
  std::vector<Registered> registered_;
  std::set<std::pair<std::uint32_t, std::uint32_t>> taken_;
  HotKeyRef nextRef_ = 1;
};

}  // namespace platform
