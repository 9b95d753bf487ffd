// Power assertions on a Linux desktop. Keeping the display awake inhibits the session's screen
// saver (org.freedesktop.ScreenSaver.Inhibit on the session bus) and suspends the X server's own
// screen saver (XScreenSaverSuspend); keeping the system awake takes logind's "idle" inhibitor on
// the system bus, held as a file descriptor that is closed to release it. No bus, or a service that
// refuses, refuses the assertion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "CorvelMacNative/platform/api/system/power_assertions.h"

namespace platform::desktop {

class DesktopPowerAssertions final : public PowerAssertions {
 public:
  struct Options {
    // Bus addresses; empty: the session bus and the system bus.
    std::string sessionBus;
    std::string systemBus;
    // The X display whose screen saver is suspended; empty: $DISPLAY.
    std::string display;
  };

  DesktopPowerAssertions();
  explicit DesktopPowerAssertions(Options options);
  ~DesktopPowerAssertions() override;
  DesktopPowerAssertions(const DesktopPowerAssertions&) = delete;
  DesktopPowerAssertions& operator=(const DesktopPowerAssertions&) = delete;

  Creation createWithName(const std::string& type, std::uint32_t level, const std::string& reason) override;
  int release(std::uint32_t id) override;

 private:
  struct Held;
  struct Buses;

  Options options_;
  std::unique_ptr<Buses> buses_;
  std::map<std::uint32_t, std::unique_ptr<Held>> held_;
  std::uint32_t nextId_ = 1;
};

}  // namespace platform::desktop
