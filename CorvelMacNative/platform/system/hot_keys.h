// System-wide hot keys: combinations registered with the system reach the application even while
// another application is in front. The stand-in keeps the registrations in memory; a test presses
// a combination and the installed handler receives the identity of every registration that
// matches, as the system's event dispatch would. A combination can be marked as held by another
// application, and then cannot be registered. A subprocess test presses keys through its scene
// file: "hotKeyPresses": [{"keyCode": 100, "modifiers": 0, "afterMs": 0}] presses on the main
// queue, that long after the program installed its first handler on the shared registry.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace platform {

// Identity carried by every press: a four-character signature and the registration's id.
struct HotKeyIdentity {
  std::uint32_t signature = 0;
  std::uint32_t id = 0;
  friend bool operator==(const HotKeyIdentity&, const HotKeyIdentity&) = default;
};

constexpr std::uint32_t fourCharCode(const char (&text)[5]) {
  return (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16) |
         (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}

// Modifier mask bits.
constexpr std::uint32_t kCommandKey = 256;
constexpr std::uint32_t kShiftKey = 512;
constexpr std::uint32_t kOptionKey = 2048;
constexpr std::uint32_t kControlKey = 4096;

// Statuses: 0 success; the combination is held elsewhere; an unknown reference.
constexpr int kHotKeyNoError = 0;
constexpr int kHotKeyExistsError = -9878;
constexpr int kHotKeyInvalidReference = -9876;

// A registered hot key; 0 is the null reference.
using HotKeyRef = std::uint64_t;

// One press as the handler sees it. The identity is absent when the event's direct-object
// parameter cannot be read.
struct HotKeyEvent {
  std::optional<HotKeyIdentity> identity;
};

class HotKeyRegistry {
 public:
  using Handler = std::function<int(const HotKeyEvent&)>;

  // The process's registry.
  static HotKeyRegistry& shared();

  // Adds a handler for hot-key presses on the application target. Handlers are never removed.
  void installHandler(Handler handler);

  // Registers the combination with the identity. On success the status is kHotKeyNoError and
  // `ref` names the registration; otherwise `ref` is 0. A combination already registered, here
  // or by another application, gives kHotKeyExistsError.
  struct Registration {
    int status = kHotKeyNoError;
    HotKeyRef ref = 0;
  };
  Registration registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyIdentity identity);
  int unregisterHotKey(HotKeyRef ref);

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
