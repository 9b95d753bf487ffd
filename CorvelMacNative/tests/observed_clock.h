// Test support: virtual time whose timed waits can be seen starting, so that a test advances the
// clock only once the code under test has taken its deadline.
#pragma once

#include <atomic>
#include <thread>

#include "CorvelMacNative/platform/runloop/clock.h"

class ObservedClock final : public platform::Clock {
 public:
  explicit ObservedClock(platform::VirtualClock& time) : time_(time) {}

  platform::MonotonicTime now() const override { return time_.now(); }
  platform::WallTime wallNow() const override { return time_.wallNow(); }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 platform::MonotonicTime deadline, const std::function<bool()>& ready) override {
    waits_.fetch_add(1);
    return time_.waitUntil(lock, cv, deadline, ready);
  }

  // Blocks until `count` timed waits have begun on this clock.
  void awaitWaits(int count) const {
    while (waits_.load() < count) std::this_thread::yield();
  }

 private:
  platform::VirtualClock& time_;
  std::atomic<int> waits_{0};
};
