// The scene's controllers: the scene's "gamepads" section connects controllers, changes their
// values and disconnects them on the main queue, each that long after the program first observed
// controller notifications:
//   "gamepads": [{"kind": "dualSense",            // "dualSense", "dualShock" or "other"
//                 "extendedGamepad": true,        // false: no extended gamepad profile
//                 "lacks": ["buttonHome"],        // optional buttons it does not have
//                 "connectAfterMs": 0, "disconnectAfterMs": 900,   // absent: stays connected
//                 "states": [{"afterMs": 100,     // each state is whole: what it omits is at rest
//                             "pressed": ["leftThumbstickButton", "rightThumbstickButton"],
//                             "leftThumbstick": {"x": 0, "y": 1}, "rightThumbstick": {"x": 0, "y": 0},
//                             "leftTrigger": 0.5, "rightTrigger": 0}]}]
// Button names are those of the extended gamepad ("buttonA", "dpadLeft", "leftShoulder",
// "buttonMenu", "touchpadButton", ...); stick axes lie in -1..1 with y upwards, triggers in 0..1.
// A controller entry with a value of the wrong type, an unknown name or a value out of range is
// left out.
#pragma once

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "CorvelMacNative/platform/api/controllers/game_controllers_model.h"
#include "CorvelMacNative/platform/api/runloop/queue.h"

namespace platform {

class SceneGameControllers final : public GameControllers {
 public:
  // `gamepads` is the scene's section; its timeline runs on `queue`.
  SceneGameControllers(nlohmann::json gamepads, Queue& queue);

  std::vector<std::shared_ptr<GameController>> controllers() const override { return model_.controllers(); }
  void setShouldMonitorBackgroundEvents(bool monitor) override {
    model_.setShouldMonitorBackgroundEvents(monitor);
  }
  bool shouldMonitorBackgroundEvents() const override { return model_.shouldMonitorBackgroundEvents(); }
  // The first observer starts the scene's timeline.
  ObserverId addObserver(ControllerNotification notification, std::function<void()> callback) override;
  void removeObserver(ObserverId id) override { model_.removeObserver(id); }

 private:
  void startTimeline();

  const nlohmann::json gamepads_;
  Queue& queue_;
  ModelGameControllers model_;
  std::once_flag started_;
};

}  // namespace platform
