/*
 * Carries screen refreshes from a backend's thread to the target on the link's run loop. One mutex
 * guards the shared state, and it is released before the target or didInvalidate() runs, so both
 * may call back into the link.
 */
#include "CorvelMacNative/platform/api/windows/display_link.h"

namespace platform {

void RunLoopDisplayLink::addToRunLoop(const std::shared_ptr<RunLoop>& loop) {
  std::lock_guard lock(mutex_);
  // An invalidated link stays without a loop, so it can't be scheduled again.
  if (!invalidated_) loop_ = loop;
}

void RunLoopDisplayLink::setPaused(bool paused) {
  std::lock_guard lock(mutex_);
  paused_ = paused;
}

bool RunLoopDisplayLink::isPaused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

void RunLoopDisplayLink::setPreferredFrameRateRange(DisplayFrameRateRange range) {
  std::lock_guard lock(mutex_);
  range_ = range;
}

DisplayFrameRateRange RunLoopDisplayLink::preferredFrameRateRange() const {
  std::lock_guard lock(mutex_);
  return range_;
}

void RunLoopDisplayLink::invalidate() {
  {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    loop_.reset();
  }
  didInvalidate();
}

double RunLoopDisplayLink::duration() const {
  std::lock_guard lock(mutex_);
  return duration_;
}

void RunLoopDisplayLink::refresh(double period, bool coalesce) {
  std::shared_ptr<RunLoop> loop;
  {
    std::lock_guard lock(mutex_);
    if (invalidated_ || paused_ || !loop_ || (coalesce && waiting_)) return;
    loop = loop_;
    waiting_ = true;
  }
  // The weak reference keeps queued work from prolonging the link's life.
  loop->perform([weak = weak_from_this(), period] {
    const auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      // Cleared before the pause check; otherwise a link paused here would skip every later
      // coalesced refresh.
      self->waiting_ = false;
      if (self->invalidated_ || self->paused_) return;
      self->duration_ = period;
    }
    self->target_(*self);
  });
  loop->wakeUp();
}

}  // namespace platform
