// Building blocks of controller sources: a controller that keeps its values in memory and hands
// its value-changed handler to its handler queue, and a list of connected controllers with its
// connect and disconnect observers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "CorvelMacNative/platform/api/controllers/game_controllers.h"

namespace platform {

class StoredGameController : public GameController {
 public:
  // `profile` absent: a controller without an extended gamepad profile.
  StoredGameController(GamepadKind kind, std::optional<ExtendedGamepadValues> profile);

  GamepadKind kind() const override { return kind_; }
  std::optional<ExtendedGamepadValues> extendedGamepad() const override;
  void setHandlerQueue(std::shared_ptr<Queue> queue) override;
  void setValueChangedHandler(std::function<void()> handler) override;

  // The profile's new values; the value-changed handler follows on the handler queue. Ignored
  // without a profile. Safe from any thread.
  void setValues(const ExtendedGamepadValues& values);
  std::shared_ptr<Queue> handlerQueue() const;
  bool hasValueChangedHandler() const;

 private:
  const GamepadKind kind_;
  mutable std::mutex mutex_;
  std::optional<ExtendedGamepadValues> profile_;
  std::shared_ptr<Queue> handlerQueue_;
  std::function<void()> handler_;
};

// The connected controllers in connection order. Observers are called on the thread that adds or
// removes a controller, outside the list's lock; removing an observer waits for a call to it in
// progress on another thread.
class ControllerList : public GameControllers {
 public:
  std::vector<std::shared_ptr<GameController>> controllers() const override;
  void setShouldMonitorBackgroundEvents(bool monitor) override;
  bool shouldMonitorBackgroundEvents() const override;
  ObserverId addObserver(ControllerNotification notification, std::function<void()> callback) override;
  void removeObserver(ObserverId id) override;

 protected:
  // Adds or removes a controller, then tells the observers.
  void add(std::shared_ptr<GameController> controller);
  // False when the controller is not in the list.
  bool remove(const std::shared_ptr<GameController>& controller);
  // Called with the new setting.
  virtual void backgroundEventsChanged(bool /*monitor*/) {}

 private:
  void notify(ControllerNotification notification);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<GameController>> controllers_;
  bool monitorBackground_ = false;
  std::recursive_mutex delivery_;  // held while observers run; an observer may remove itself
  std::map<ObserverId, std::pair<ControllerNotification, std::function<void()>>> observers_;
  ObserverId nextObserver_ = 1;
};

}  // namespace platform
