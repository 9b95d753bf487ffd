// A counting semaphore whose timed waits read the clock it is given (real or virtual).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "CorvelMacNative/platform/api/runloop/clock.h"

namespace platform {

class Semaphore {
 public:
  explicit Semaphore(std::int64_t initial = 0, Clock& clock = realClock());

  void signal();
  void wait();
  // Takes one unit, waiting at most `timeout`; false when the time ran out first.
  bool waitFor(Duration timeout);
  bool waitUntil(MonotonicTime deadline);
  bool tryWait();

 private:
  Clock& clock_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::int64_t count_;
};

}  // namespace platform
