/*
 * Keeps a count under one mutex; signal() raises it and wakes one waiter, and the blocking waits
 * all end in waitUntil(), which gives up at its deadline.
 */
#include "CorvelMacNative/platform/api/runloop/semaphore.h"

namespace platform {

Semaphore::Semaphore(std::int64_t initial, Clock& clock) : clock_(clock), count_(initial) {}

void Semaphore::signal() {
  std::lock_guard lock(mutex_);
  ++count_;
  available_.notify_one();
}

void Semaphore::wait() { waitUntil(MonotonicTime::max()); }

bool Semaphore::waitFor(Duration timeout) { return waitUntil(clock_.deadlineAfter(timeout)); }

bool Semaphore::waitUntil(MonotonicTime deadline) {
  std::unique_lock lock(mutex_);
  // The count must be above zero: one that starts at -2 needs three signals before a unit can be
  // taken.
  if (!clock_.waitUntil(lock, available_, deadline, [&] { return count_ > 0; })) return false;
  --count_;
  return true;
}

bool Semaphore::tryWait() {
  std::lock_guard lock(mutex_);
  if (count_ <= 0) return false;
  --count_;
  return true;
}

}  // namespace platform
