// Controllers as a model that tests drive: connect a controller of a kind, with or without an
// extended gamepad profile, change its values, disconnect it. Notifications are delivered on the
// thread that connects or disconnects; value changes post the controller's handler to its
// handler queue. Safe from any thread.
#pragma once

#include <memory>
#include <optional>

#include "CorvelMacNative/platform/api/controllers/controller_list.h"

namespace platform {

using ModelGameController = StoredGameController;

class ModelGameControllers final : public ControllerList {
 public:
  std::shared_ptr<ModelGameController> connect(
      GamepadKind kind, std::optional<ExtendedGamepadValues> profile = ExtendedGamepadValues{});
  void disconnect(const std::shared_ptr<ModelGameController>& controller);
};

// The values a pad of `kind` has at rest: nothing pressed, sticks centred, every optional button
// present (the touchpad button on the console pads only).
ExtendedGamepadValues restingValues(GamepadKind kind);

}  // namespace platform
