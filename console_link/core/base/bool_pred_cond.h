// A condition variable with its own mutex and boolean flag. Once set, the flag stays set.
// Congestion control uses it to end its thread's periodic wait.
#pragma once

#include <cstdint>

#include "console_link/core/base/cond.h"
#include "console_link/core/base/error_code.h"
#include "console_link/core/base/mutex.h"

namespace core {

struct BoolPredCond {
  Cond cond;
  Mutex mutex;
  bool pred;
};

// Flag false, a normal mutex and the condition; Unknown (nothing left to free) on failure.
ErrorCode bool_pred_cond_init(BoolPredCond* bpc);
// Destroys the condition and then, if that succeeded, the mutex; Unknown if either fails.
ErrorCode bool_pred_cond_fini(BoolPredCond* bpc);
ErrorCode bool_pred_cond_lock(BoolPredCond* bpc);
ErrorCode bool_pred_cond_unlock(BoolPredCond* bpc);
// cond_timedwait_pred with the flag as predicate; the caller holds the record's mutex.
ErrorCode bool_pred_cond_timedwait(BoolPredCond* bpc, uint64_t timeout_ms);
// Sets the flag under the mutex, then signals; Unknown if locking, unlocking or signalling fails.
ErrorCode bool_pred_cond_signal(BoolPredCond* bpc);

}  // namespace core
