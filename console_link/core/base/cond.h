// The core's condition variable with predicate waits measured in milliseconds.
//
// Waits run on CLOCK_MONOTONIC against an absolute deadline, so a change of the wall clock
// never shortens or stretches them. Every wait is entered with the mutex held and returns with
// it held. Results: Success, Timeout, or Unknown when a system call fails.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/mutex.h"

namespace core {

struct Cond {
  pthread_cond_t cond;
};

// Evaluated with the mutex held.
using CondPredicate = bool (*)(void* user);

// A time-out of this value (or one too large to express as a deadline) waits without limit.
inline constexpr uint64_t kWaitForever = UINT64_MAX;

ErrorCode cond_init(Cond* cond);
ErrorCode cond_fini(Cond* cond);
// Wakes one waiter; there is no broadcast.
ErrorCode cond_signal(Cond* cond);

// One wait of at most timeout_ms: Success when woken, Timeout when the time ran out.
ErrorCode cond_timedwait(Cond* cond, Mutex* mutex, uint64_t timeout_ms);

// Waits until the predicate holds.
ErrorCode cond_wait_pred(Cond* cond, Mutex* mutex, CondPredicate predicate, void* user);

// Waits until the predicate holds (Success) or timeout_ms have passed (Timeout). A wake that
// arrives after the deadline yields Timeout without evaluating the predicate again, so callers
// test their own flags after every return.
ErrorCode cond_timedwait_pred(Cond* cond, Mutex* mutex, uint64_t timeout_ms, CondPredicate predicate,
                              void* user);

}  // namespace core
