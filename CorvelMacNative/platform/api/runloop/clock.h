// Time as the rest of the program sees it: a monotonic clock for delays and time-outs and a wall
// clock for time stamps, either real or virtual. Virtual time moves only when a test advances it,
// so nothing ever sleeps through a long time-out in a test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace platform {

using Duration = std::chrono::nanoseconds;

// Epoch of the monotonic time line. Only differences between two points carry meaning.
struct MonotonicEpoch {
  using duration = Duration;
  using rep = duration::rep;
  using period = duration::period;
  static constexpr bool is_steady = true;
};
using MonotonicTime = std::chrono::time_point<MonotonicEpoch, Duration>;
using WallTime = std::chrono::time_point<std::chrono::system_clock, Duration>;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual MonotonicTime now() const = 0;
  virtual WallTime wallNow() const = 0;

  // now() + delay, saturating at MonotonicTime::max(); a delay below zero counts as zero.
  MonotonicTime deadlineAfter(Duration delay) const;

  // Milliseconds since the Unix epoch on the wall clock.
  std::int64_t wallMillis() const;

  // Blocks until `ready()` holds or this clock reaches `deadline`, whichever comes first, and
  // returns `ready()`. `lock` holds the mutex that guards the state `ready` reads, and whoever
  // changes that state notifies `cv` under the same mutex. MonotonicTime::max() waits forever.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         MonotonicTime deadline, const std::function<bool()>& ready) = 0;

  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
               const std::function<bool()>& ready);
};

// The machine's clocks: steady_clock (CLOCK_MONOTONIC) and system_clock.
class RealClock final : public Clock {
 public:
  MonotonicTime now() const override;
  WallTime wallNow() const override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonotonicTime deadline,
                 const std::function<bool()>& ready) override;
};

// The process-wide real clock.
Clock& realClock();

// Time that stands still until advanced. Both time lines move together (the wall line can also
// jump on its own). Advancing wakes every
// thread blocked in waitUntil on this clock so that it can see whether its deadline has passed.
// Do not advance while holding a mutex that a waiter uses.
class VirtualClock final : public Clock {
 public:
  // Starts at 1000 s on the monotonic line and at 2026-01-01T00:00:00Z on the wall.
  VirtualClock();
  VirtualClock(MonotonicTime start, WallTime wallStart);

  MonotonicTime now() const override;
  WallTime wallNow() const override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonotonicTime deadline,
                 const std::function<bool()>& ready) override;

  void advance(Duration span);
  // Moves to `time`; a time not after now() leaves the clock where it is.
  void advanceTo(MonotonicTime time);
  // Sets the wall clock forward or back by `span` while the monotonic time line stays, as the
  // user or a time server setting the system clock does.
  void jumpWallClock(Duration span) { wallJump_.fetch_add(span.count(), std::memory_order_acq_rel); }

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
  };

  const MonotonicTime start_;
  const WallTime wallStart_;
  std::atomic<Duration::rep> elapsed_{0};
  std::atomic<Duration::rep> wallJump_{0};
  std::mutex waitersMutex_;  // taken before any waiter's mutex, never the other way round
  std::list<Waiter*> waiters_;
};

}  // namespace platform
