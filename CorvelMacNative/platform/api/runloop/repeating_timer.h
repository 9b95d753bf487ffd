// A timer that calls its handler on a queue every interval, the first time one interval (or a
// first delay of its own) after it starts. Ticks keep to the original schedule; ticks missed while the queue
// was busy are skipped, not made up.
#pragma once

#include <functional>
#include <memory>

#include "CorvelMacNative/platform/api/runloop/queue.h"

namespace platform {

class RepeatingTimer {
 public:
  RepeatingTimer() = default;
  // Starts at once. `interval` must be positive (a smaller one counts as 1 ms).
  RepeatingTimer(Queue& queue, Duration interval, std::function<void()> tick);
  // The same with the first tick `firstDelay` after the start.
  RepeatingTimer(Queue& queue, Duration firstDelay, Duration interval, std::function<void()> tick);
  ~RepeatingTimer();
  RepeatingTimer(RepeatingTimer&&) noexcept = default;
  RepeatingTimer& operator=(RepeatingTimer&& other) noexcept;
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  // No tick starts after stop() returns. Called from another thread while a tick runs, it
  // waits for that tick to end; called from inside the tick it returns at once.
  void stop();
  bool isRunning() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
