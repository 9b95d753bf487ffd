#include "CorvelMacNative/platform/api/runloop/clock.h"

namespace platform {

std::int64_t Clock::wallMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wallNow().time_since_epoch()).count();
}

MonotonicTime Clock::deadlineAfter(Duration delay) const {
  const MonotonicTime start = now();
  if (delay <= Duration::zero()) return start;
  if (delay >= MonotonicTime::max() - start) return MonotonicTime::max();
  return start + delay;
}

bool Clock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
                    const std::function<bool()>& ready) {
  return waitUntil(lock, cv, deadlineAfter(timeout), ready);
}

MonotonicTime RealClock::now() const {
  return MonotonicTime(std::chrono::steady_clock::now().time_since_epoch());
}

WallTime RealClock::wallNow() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

bool RealClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          MonotonicTime deadline, const std::function<bool()>& ready) {
  if (deadline == MonotonicTime::max()) {
    cv.wait(lock, ready);
    return true;
  }
  // steady_clock waits go through pthread_cond_clockwait on CLOCK_MONOTONIC.
  const std::chrono::steady_clock::time_point until(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline.time_since_epoch()));
  return cv.wait_until(lock, until, ready);
}

Clock& realClock() {
  static RealClock clock;
  return clock;
}

VirtualClock::VirtualClock()
    : VirtualClock(MonotonicTime(std::chrono::seconds(1000)), WallTime(std::chrono::seconds(1767225600))) {}

VirtualClock::VirtualClock(MonotonicTime start, WallTime wallStart) : start_(start), wallStart_(wallStart) {}

MonotonicTime VirtualClock::now() const {
  return start_ + Duration(elapsed_.load(std::memory_order_acquire));
}

WallTime VirtualClock::wallNow() const {
  return wallStart_ + Duration(elapsed_.load(std::memory_order_acquire)) +
         Duration(wallJump_.load(std::memory_order_acquire));
}

void VirtualClock::advance(Duration span) {
  if (span > Duration::zero()) advanceTo(now() + span);
}

void VirtualClock::advanceTo(MonotonicTime time) {
  std::lock_guard registry(waitersMutex_);
  const Duration::rep target = (time - start_).count();
  if (target <= elapsed_.load(std::memory_order_relaxed)) return;
  elapsed_.store(target, std::memory_order_release);
  // Taking each waiter's mutex before notifying closes the gap between a waiter reading the
  // time and going to sleep, so no wake-up is lost.
  for (Waiter* waiter : waiters_) {
    std::lock_guard guard(*waiter->mutex);
    waiter->cv->notify_all();
  }
}

bool VirtualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             MonotonicTime deadline, const std::function<bool()>& ready) {
  if (ready()) return true;
  Waiter waiter{lock.mutex(), &cv};
  // The registry is never taken while a waiter's mutex is held, so advanceTo can take both.
  lock.unlock();
  std::list<Waiter*>::iterator entry;
  {
    std::lock_guard registry(waitersMutex_);
    entry = waiters_.insert(waiters_.end(), &waiter);
  }
  lock.lock();
  while (!ready() && now() < deadline) cv.wait(lock);
  const bool result = ready();
  lock.unlock();
  {
    std::lock_guard registry(waitersMutex_);
    waiters_.erase(entry);
  }
  lock.lock();
  // The state may have changed while the lock was released; report what holds now.
  return result || ready();
}

}  // namespace platform
