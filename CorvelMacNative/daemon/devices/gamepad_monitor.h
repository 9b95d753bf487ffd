// Watches the connected game controllers, also while the application is in the background, and
// reports the one in use to the host: "controller_state" when its buttons, triggers or sticks
// change noticeably, and "controller_l3_r3" when both stick buttons are pressed together. All
// sampling runs on the serial queue "gamepad"; a safety timer samples every 200 ms while any
// controller is connected.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "CorvelMacNative/platform/api/controllers/game_controllers.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"

namespace devices {

// Button bits of "controller_state".
namespace gamepad_button {
constexpr std::uint32_t a = 0x1;
constexpr std::uint32_t b = 0x2;
constexpr std::uint32_t x = 0x4;
constexpr std::uint32_t y = 0x8;
constexpr std::uint32_t dpadLeft = 0x10;
constexpr std::uint32_t dpadRight = 0x20;
constexpr std::uint32_t dpadUp = 0x40;
constexpr std::uint32_t dpadDown = 0x80;
constexpr std::uint32_t leftShoulder = 0x100;
constexpr std::uint32_t rightShoulder = 0x200;
constexpr std::uint32_t menu = 0x400;
constexpr std::uint32_t options = 0x800;
constexpr std::uint32_t home = 0x1000;
constexpr std::uint32_t touchpad = 0x2000;
constexpr std::uint32_t l3 = 0x4000;
constexpr std::uint32_t r3 = 0x8000;
}  // namespace gamepad_button

// An axis value in -1..1 as a reported stick value in -32767..32767: 0 within the dead zone of
// 0.05, the rest stretched to the full range; `invert` flips the sign (the y axes, reported
// positive downwards).
std::int16_t scaleStick(float value, bool invert);

class MacGamepadMonitor {
 public:
  // The chord interval is measured on `clock`'s monotonic time, which the gamepad queue uses too.
  explicit MacGamepadMonitor(platform::GameControllers& controllers = platform::GameControllers::shared(),
                             platform::Clock& clock = platform::realClock());
  ~MacGamepadMonitor();
  MacGamepadMonitor(const MacGamepadMonitor&) = delete;
  MacGamepadMonitor& operator=(const MacGamepadMonitor&) = delete;

  // Main thread, once: turns on background events, observes connects and disconnects and takes
  // in the controllers already connected.
  void start();
  // Any thread: a controller connected or disconnected.
  void controllersChanged();

  // Every sample and controller callback runs here; controllers keep it as their handler queue.
  const std::shared_ptr<platform::SerialQueue> gamepadQueue;

  // Whether the safety timer runs; waits for the gamepad queue.
  bool hasSafetyTimer() const;

 private:
  struct State;

  platform::GameControllers& controllers_;
  std::shared_ptr<State> state_;
  std::vector<platform::GameControllers::ObserverId> observers_;
};

}  // namespace devices
