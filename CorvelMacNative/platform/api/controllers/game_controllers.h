// Game controllers: the connected controllers, their connect and disconnect notifications, and
// for each controller its extended gamepad profile (when it has one) with the current values of
// its elements and a value-changed handler that runs on the controller's handler queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "CorvelMacNative/platform/api/runloop/queue.h"

namespace platform {

// The console pads have a touchpad button of their own.
enum class GamepadKind { dualSense, dualShock, other };

// The extended gamepad profile's element values. Buttons read pressed or not; optional elements
// are absent on controllers that lack them. Triggers lie in 0..1, stick axes in -1..1 with x
// positive to the right and y positive upwards.
struct ExtendedGamepadValues {
  bool buttonA = false;
  bool buttonB = false;
  bool buttonX = false;
  bool buttonY = false;
  bool dpadLeft = false;
  bool dpadRight = false;
  bool dpadUp = false;
  bool dpadDown = false;
  bool leftShoulder = false;
  bool rightShoulder = false;
  bool buttonMenu = false;
  std::optional<bool> buttonOptions = false;
  std::optional<bool> buttonHome = false;
  std::optional<bool> leftThumbstickButton = false;
  std::optional<bool> rightThumbstickButton = false;
  std::optional<bool> touchpadButton;  // the console pads only
  float leftTrigger = 0;
  float rightTrigger = 0;
  float leftThumbstickX = 0;
  float leftThumbstickY = 0;
  float rightThumbstickX = 0;
  float rightThumbstickY = 0;
  friend bool operator==(const ExtendedGamepadValues&, const ExtendedGamepadValues&) = default;
};

class GameController {
 public:
  virtual ~GameController() = default;

  virtual GamepadKind kind() const = 0;
  // The profile's current values, or nothing for a controller without an extended gamepad
  // profile. Safe from any thread.
  virtual std::optional<ExtendedGamepadValues> extendedGamepad() const = 0;
  // Where the value-changed handler runs; the controller keeps the queue. Without one the
  // handler runs on the thread that delivered the change.
  virtual void setHandlerQueue(std::shared_ptr<Queue> queue) = 0;
  // Replaces the profile's value-changed handler (nothing clears it); ignored without a profile.
  virtual void setValueChangedHandler(std::function<void()> handler) = 0;
};

enum class ControllerNotification { didConnect, didDisconnect };

class GameControllers {
 public:
  using ObserverId = std::uint64_t;

  virtual ~GameControllers() = default;

  // The process's controllers, as the installed backend gives them.
  static GameControllers& shared();

  // The connected controllers, in the order they connected.
  virtual std::vector<std::shared_ptr<GameController>> controllers() const = 0;

  // Whether controller input reaches the program while another application is in front.
  virtual void setShouldMonitorBackgroundEvents(bool monitor) = 0;
  virtual bool shouldMonitorBackgroundEvents() const = 0;

  // `callback` runs on any thread after a controller connected or disconnected (the list has
  // already changed). After removeObserver returns it is not called again.
  virtual ObserverId addObserver(ControllerNotification notification, std::function<void()> callback) = 0;
  virtual void removeObserver(ObserverId id) = 0;
};

}  // namespace platform
