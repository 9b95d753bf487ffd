/*
 * Keeps controller values and the list of connected controllers behind mutexes, and calls handlers
 * and observers only after those mutexes are released, so a callback can read the same objects
 * again. A value change goes from setValues to the handler queue; a connect or disconnect changes
 * the list first and then goes through notify, which a second, recursive mutex serialises.
 */
#include "CorvelMacNative/platform/api/controllers/controller_list.h"

#include <algorithm>

namespace platform {

StoredGameController::StoredGameController(GamepadKind kind, std::optional<ExtendedGamepadValues> profile)
    : kind_(kind), profile_(std::move(profile)) {}

std::optional<ExtendedGamepadValues> StoredGameController::extendedGamepad() const {
  std::lock_guard lock(mutex_);
  return profile_;
}

void StoredGameController::setHandlerQueue(std::shared_ptr<Queue> queue) {
  std::lock_guard lock(mutex_);
  handlerQueue_ = std::move(queue);
}

void StoredGameController::setValueChangedHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  // Without a profile the handler is dropped, so hasValueChangedHandler stays false.
  if (profile_) handler_ = std::move(handler);
}

std::shared_ptr<Queue> StoredGameController::handlerQueue() const {
  std::lock_guard lock(mutex_);
  return handlerQueue_;
}

bool StoredGameController::hasValueChangedHandler() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(handler_);
}

// Stores the values and copies the handler and queue under one lock, then delivers unlocked: the
// mutex is not recursive, and a handler run directly here may call extendedGamepad.
void StoredGameController::setValues(const ExtendedGamepadValues& values) {
  std::function<void()> handler;
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard lock(mutex_);
    if (!profile_) return;
    *profile_ = values;
    handler = handler_;
    queue = handlerQueue_;
  }
  if (!handler) return;
  if (queue) {
    queue->async(std::move(handler));
  } else {
    handler();
  }
}

std::vector<std::shared_ptr<GameController>> ControllerList::controllers() const {
  std::lock_guard lock(mutex_);
  return controllers_;
}

void ControllerList::setShouldMonitorBackgroundEvents(bool monitor) {
  {
    std::lock_guard lock(mutex_);
    monitorBackground_ = monitor;
  }
  // Called unlocked so that an override can use the list's own methods.
  backgroundEventsChanged(monitor);
}

bool ControllerList::shouldMonitorBackgroundEvents() const {
  std::lock_guard lock(mutex_);
  return monitorBackground_;
}

GameControllers::ObserverId ControllerList::addObserver(ControllerNotification notification,
                                                        std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  const ObserverId id = nextObserver_++;
  observers_.emplace(id, std::pair{notification, std::move(callback)});
  return id;
}

void ControllerList::removeObserver(ObserverId id) {
  // Waits for a round of callbacks on another thread to finish. The order, delivery_ before
  // mutex_, matches notify; reversing it in one place could deadlock.
  std::lock_guard delivering(delivery_);
  std::lock_guard lock(mutex_);
  observers_.erase(id);
}

void ControllerList::add(std::shared_ptr<GameController> controller) {
  {
    std::lock_guard lock(mutex_);
    controllers_.push_back(std::move(controller));
  }
  notify(ControllerNotification::didConnect);
}

bool ControllerList::remove(const std::shared_ptr<GameController>& controller) {
  {
    std::lock_guard lock(mutex_);
    const auto found = std::find(controllers_.begin(), controllers_.end(), controller);
    // An unknown controller, or one already removed, leaves the observers untold.
    if (found == controllers_.end()) return false;
    controllers_.erase(found);
  }
  notify(ControllerNotification::didDisconnect);
  return true;
}

void ControllerList::notify(ControllerNotification notification) {
  std::lock_guard delivering(delivery_);
  // Callbacks are copied so that one may add or remove observers without disturbing the loop over
  // the map.
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, observer] : observers_) {
      if (observer.first == notification) callbacks.push_back(observer.second);
    }
  }
  for (const auto& callback : callbacks) callback();
}

}  // namespace platform
