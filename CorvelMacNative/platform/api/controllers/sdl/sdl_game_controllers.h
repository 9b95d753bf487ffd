// The system's controllers through SDL's game-controller API. SDL runs on a thread of its own:
// devices added and removed become the connect and disconnect notifications, and a controller
// that SDL maps as a game controller has an extended gamepad profile (SDL's start, back and
// guide buttons are the menu, options and home buttons). A joystick SDL does not map has no
// profile.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CorvelMacNative/platform/api/controllers/controller_list.h"

namespace platform {

class SdlGameController;

class SdlGameControllers final : public ControllerList {
 public:
  // Starts SDL's thread, which initialises SDL's game-controller support.
  SdlGameControllers();
  ~SdlGameControllers() override;
  SdlGameControllers(const SdlGameControllers&) = delete;
  SdlGameControllers& operator=(const SdlGameControllers&) = delete;

  // Whether SDL started.
  bool isAvailable() const;
  // Runs `work` on SDL's thread and then takes in every event SDL has, so that a device or value
  // that `work` changed has been delivered when this returns.
  void perform(std::function<void()> work);

 private:
  struct Task {
    std::function<void()> work;
    bool done = false;
  };

  void backgroundEventsChanged(bool monitor) override;
  void run();
  void takeEvents();
  void post(const std::shared_ptr<Task>& task);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Task>> tasks_;
  bool stopping_ = false;
  bool started_ = false;
  bool available_ = false;
  std::vector<std::shared_ptr<SdlGameController>> open_;  // SDL's thread only
  std::thread thread_;
};

std::unique_ptr<GameControllers> makeSdlGameControllers();

}  // namespace platform
