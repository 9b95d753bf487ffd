// Condition variables on the monotonic clock.
#include "console_link/core/base/cond.h"

#include <cerrno>
#include <ctime>

namespace core {
namespace {

// Longer time-outs (about a century) count as no limit, which keeps the deadline in range.
constexpr uint64_t kLongestFiniteMs = 100ull * 366 * 24 * 3600 * 1000;

// False means no limit and leaves *deadline untouched. Otherwise whole seconds and the remainder
// are added separately: 1500 ms after 10 s 700000000 ns gives 11 s 1200000000 ns, which carries to
// 12 s 200000000 ns.
bool deadline_after(uint64_t timeout_ms, timespec* deadline) {
  if (timeout_ms > kLongestFiniteMs) return false;
  clock_gettime(CLOCK_MONOTONIC, deadline);
  deadline->tv_sec += static_cast<time_t>(timeout_ms / 1000);
  deadline->tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  // Both addends are below one second, so a single carry is enough to bring tv_nsec into the range
  // pthread_cond_timedwait accepts.
  if (deadline->tv_nsec >= 1000000000L) {
    deadline->tv_sec += 1;
    deadline->tv_nsec -= 1000000000L;
  }
  return true;
}

bool deadline_passed(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

ErrorCode wait_result(int result) {
  if (result == 0) return ErrorCode::Success;
  return result == ETIMEDOUT ? ErrorCode::Timeout : ErrorCode::Unknown;
}

}  // namespace

ErrorCode cond_init(Cond* cond) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return ErrorCode::Unknown;
  // Must name the same clock as deadline_after. A condition uses the realtime clock by default,
  // and a monotonic deadline would mean nothing on it.
  int result = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (result == 0) result = pthread_cond_init(&cond->cond, &attr);
  pthread_condattr_destroy(&attr);
  return result == 0 ? ErrorCode::Success : ErrorCode::Unknown;
}

ErrorCode cond_fini(Cond* cond) {
  return pthread_cond_destroy(&cond->cond) == 0 ? ErrorCode::Success : ErrorCode::Unknown;
}

ErrorCode cond_signal(Cond* cond) {
  return pthread_cond_signal(&cond->cond) == 0 ? ErrorCode::Success : ErrorCode::Unknown;
}

// Success may also be a spurious wake, so the caller has to test its own state.
ErrorCode cond_timedwait(Cond* cond, Mutex* mutex, uint64_t timeout_ms) {
  timespec deadline{};
  if (!deadline_after(timeout_ms, &deadline))
    return wait_result(pthread_cond_wait(&cond->cond, &mutex->mutex));
  return wait_result(pthread_cond_timedwait(&cond->cond, &mutex->mutex, &deadline));
}

ErrorCode cond_wait_pred(Cond* cond, Mutex* mutex, CondPredicate predicate, void* user) {
  // Testing before the first wait catches a condition that became true earlier, whose signal would
  // otherwise be missed.
  while (!predicate(user)) {
    if (pthread_cond_wait(&cond->cond, &mutex->mutex) != 0) return ErrorCode::Unknown;
  }
  return ErrorCode::Success;
}

ErrorCode cond_timedwait_pred(Cond* cond, Mutex* mutex, uint64_t timeout_ms, CondPredicate predicate,
                              void* user) {
  // The deadline is fixed once, before the loop, so repeated wakes cannot stretch the total wait.
  timespec deadline{};
  if (!deadline_after(timeout_ms, &deadline)) return cond_wait_pred(cond, mutex, predicate, user);
  for (;;) {
    // Tested before the clock matters: a predicate that already holds gives Success even with a
    // time-out of 0.
    if (predicate(user)) return ErrorCode::Success;
    const ErrorCode result = wait_result(pthread_cond_timedwait(&cond->cond, &mutex->mutex, &deadline));
    if (result != ErrorCode::Success) return result;
    if (deadline_passed(deadline)) return ErrorCode::Timeout;
  }
}

}  // namespace core
