// The flag-carrying condition variable.
#include "console_link/core/base/bool_pred_cond.h"

namespace core {
namespace {

// Takes no lock itself: cond_timedwait_pred calls it with the record's mutex already held by the
// waiter.
bool flag_is_set(void* user) { return static_cast<BoolPredCond*>(user)->pred; }

}  // namespace

ErrorCode bool_pred_cond_init(BoolPredCond* bpc) {
  bpc->pred = false;
  if (mutex_init(&bpc->mutex, false) != ErrorCode::Success) return ErrorCode::Unknown;
  // The mutex already exists at this point, so a failure has to destroy it again.
  if (cond_init(&bpc->cond) != ErrorCode::Success) {
    mutex_fini(&bpc->mutex);
    return ErrorCode::Unknown;
  }
  return ErrorCode::Success;
}

ErrorCode bool_pred_cond_fini(BoolPredCond* bpc) {
  if (cond_fini(&bpc->cond) != ErrorCode::Success) return ErrorCode::Unknown;
  return mutex_fini(&bpc->mutex);
}

ErrorCode bool_pred_cond_lock(BoolPredCond* bpc) { return mutex_lock(&bpc->mutex); }

ErrorCode bool_pred_cond_unlock(BoolPredCond* bpc) { return mutex_unlock(&bpc->mutex); }

ErrorCode bool_pred_cond_timedwait(BoolPredCond* bpc, uint64_t timeout_ms) {
  return cond_timedwait_pred(&bpc->cond, &bpc->mutex, timeout_ms, flag_is_set, bpc);
}

// The caller must not hold the mutex, which is not recursive and would deadlock. Setting the flag
// under it closes the gap between a waiter's test and its sleep: the waiter either sees true or is
// already waiting when the signal comes.
ErrorCode bool_pred_cond_signal(BoolPredCond* bpc) {
  if (mutex_lock(&bpc->mutex) != ErrorCode::Success) return ErrorCode::Unknown;
  bpc->pred = true;
  if (mutex_unlock(&bpc->mutex) != ErrorCode::Success) return ErrorCode::Unknown;
  return cond_signal(&bpc->cond);
}

}  // namespace core
