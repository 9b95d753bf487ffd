// System-wide hot keys: combinations registered with the system reach the application even while
// another application is in front, and every installed handler receives the identity of the
// registration that was pressed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "CorvelMacNative/platform/api/text/four_char_code.h"

namespace platform {

// Identity carried by every press: a four-character signature and the registration's id.
struct HotKeyIdentity {
  std::uint32_t signature = 0;
  std::uint32_t id = 0;
  friend bool operator==(const HotKeyIdentity&, const HotKeyIdentity&) = default;
};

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

  struct Registration {
    int status = kHotKeyNoError;
    HotKeyRef ref = 0;
  };

  virtual ~HotKeyRegistry() = default;

  // The process's registry.
  static HotKeyRegistry& shared();

  // Adds a handler for hot-key presses on the application target. Handlers are never removed.
  virtual void installHandler(Handler handler) = 0;

  // Registers the combination with the identity. On success the status is kHotKeyNoError and
  // `ref` names the registration; otherwise `ref` is 0. A combination already registered, here
  // or by another application, gives kHotKeyExistsError.
  virtual Registration registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                      HotKeyIdentity identity) = 0;
  virtual int unregisterHotKey(HotKeyRef ref) = 0;
};

}  // namespace platform
