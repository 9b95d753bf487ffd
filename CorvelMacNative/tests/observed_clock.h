// Test support: virtual time whose timed waits can be seen starting, so that a test advances the
// clock only once the code under test has taken its deadline.
#pragma once

#include <map>
#include <mutex>
#include <thread>

#include "CorvelMacNative/platform/api/runloop/clock.h"

class ObservedClock final : public platform::Clock {
 public:
  explicit ObservedClock(platform::VirtualClock& time) : time_(time) {}

  platform::MonotonicTime now() const override { return time_.now(); }
  platform::WallTime wallNow() const override { return time_.wallNow(); }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 platform::MonotonicTime deadline, const std::function<bool()>& ready) override {
    {
      std::lock_guard guard(mutex_);
      ++waits_[std::this_thread::get_id()];
      ++total_;
    }
    return time_.waitUntil(lock, cv, deadline, ready);
  }

  // Blocks until `count` timed waits have begun on this clock, counting only those of `thread`
  // when one is given.
  void awaitWaits(int count, std::thread::id thread = {}) const {
    for (;;) {
      {
        std::lock_guard guard(mutex_);
        if ((thread == std::thread::id() ? total_ : waits_[thread]) >= count) return;
      }
      std::this_thread::yield();
    }
  }

 private:
  platform::VirtualClock& time_;
  mutable std::mutex mutex_;
  mutable std::map<std::thread::id, int> waits_;
  int total_ = 0;
};
