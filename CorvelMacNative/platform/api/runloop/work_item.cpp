/*
 * Lets copies of a handle share one function that runs at most once. perform() and cancel() settle
 * under the state's mutex which came first, and the winner moves the function out.
 */
#include "CorvelMacNative/platform/api/runloop/work_item.h"

namespace platform {

WorkItem::WorkItem(std::function<void()> work) : state_(std::make_shared<State>()) {
  state_->work = std::move(work);
}

void WorkItem::cancel() {
  if (!state_) return;
  std::function<void()> released;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    if (!state_->started) released = std::move(state_->work);
  }
  // `released` is destroyed here, outside the lock: its captures may run arbitrary destructors.
}

bool WorkItem::isCancelled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

bool WorkItem::perform() {
  if (!state_) return false;
  std::function<void()> work;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled || state_->started) return false;
    // Set before the function runs, outside the lock, so the work may cancel its own item and a
    // second perform() returns false.
    state_->started = true;
    work = std::move(state_->work);
  }
  if (work) work();
  return true;
}

}  // namespace platform
