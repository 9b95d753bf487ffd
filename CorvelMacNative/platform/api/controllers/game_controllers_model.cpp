/*
 * Lets a caller connect and disconnect in-memory controllers through the inherited list, which
 * tells the observers before either call returns.
 */
#include "CorvelMacNative/platform/api/controllers/game_controllers_model.h"

namespace platform {

std::shared_ptr<ModelGameController> ModelGameControllers::connect(
    GamepadKind kind, std::optional<ExtendedGamepadValues> profile) {
  auto controller = std::make_shared<ModelGameController>(kind, std::move(profile));
  add(controller);
  return controller;
}

void ModelGameControllers::disconnect(const std::shared_ptr<ModelGameController>& controller) {
  remove(controller);
}

ExtendedGamepadValues restingValues(GamepadKind kind) {
  ExtendedGamepadValues values;
  // The touchpad button starts absent while the other optional buttons start as false, so only
  // this one needs setting.
  if (kind != GamepadKind::other) values.touchpadButton = false;
  return values;
}

}  // namespace platform
