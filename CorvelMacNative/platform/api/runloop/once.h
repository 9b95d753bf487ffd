// Runs an initialiser exactly once, however many threads ask at the same time; every caller
// returns only after it has finished.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace platform {

class Once {
 public:
  template <typename Initialiser>
  void call(Initialiser&& initialiser) {
    std::call_once(flag_, [&] {
      std::forward<Initialiser>(initialiser)();
      done_.store(true, std::memory_order_release);
    });
  }

  bool done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::once_flag flag_;
  std::atomic<bool> done_{false};
};

}  // namespace platform
