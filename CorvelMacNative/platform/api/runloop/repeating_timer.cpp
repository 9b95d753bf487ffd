/*
 * Runs a handler periodically by chaining one-shot delayed items on a queue. Each fire() plans the
 * following item before it calls the handler, and stop() cancels the planned item and waits for a
 * tick under way on another thread. The state is shared through weak references, so a queued item
 * does not keep a dropped timer alive.
 */
#include "CorvelMacNative/platform/api/runloop/repeating_timer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {

struct RepeatingTimer::State {
  Queue* queue = nullptr;
  Duration interval{};
  std::function<void()> tick;

  std::mutex mutex;
  std::condition_variable tickEnded;
  MonotonicTime nextDue{};
  WorkItem pending;
  bool stopped = false;
  bool ticking = false;
  std::thread::id tickThread;

  // Plans the next tick; the caller holds `mutex`.
  static void scheduleNext(const std::shared_ptr<State>& self) {
    const MonotonicTime now = self->queue->clock().now();
    // Steps along the original grid instead of adding to `now`. With a 10 ms interval, a due time
    // of 100 and now at 135, it passes 110, 120 and 130 and settles on 140, a delay of 5.
    do {
      self->nextDue += self->interval;
    } while (self->nextDue < now);
    std::weak_ptr<State> weak = self;
    self->pending = self->queue->asyncAfter(self->nextDue - now, [weak] { fire(weak); });
  }

  static void fire(const std::weak_ptr<State>& weak) {
    std::shared_ptr<State> self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex);
      if (self->stopped) return;
      self->ticking = true;
      self->tickThread = std::this_thread::get_id();
      // Planned before the tick runs, so a stop() made inside the tick finds the next item in
      // `pending` and cancels it.
      scheduleNext(self);
    }
    self->tick();
    {
      std::lock_guard lock(self->mutex);
      self->ticking = false;
    }
    self->tickEnded.notify_all();
  }
};

RepeatingTimer::RepeatingTimer(Queue& queue, Duration interval, std::function<void()> tick)
    : RepeatingTimer(queue, interval, interval, std::move(tick)) {}

RepeatingTimer::RepeatingTimer(Queue& queue, Duration firstDelay, Duration interval,
                               std::function<void()> tick)
    : state_(std::make_shared<State>()) {
  state_->queue = &queue;
  // An interval of zero or less would never carry scheduleNext's loop past the current time.
  state_->interval = interval > Duration::zero() ? interval : std::chrono::milliseconds(1);
  state_->tick = std::move(tick);
  // scheduleNext needs the lock, and a first tick that comes due at once waits in fire() until
  // `pending` is set. With now at 1000, a first delay of 50 and an interval of 20, `nextDue`
  // starts at 1030 and becomes 1050.
  std::lock_guard lock(state_->mutex);
  // scheduleNext steps one interval on from here.
  state_->nextDue = queue.clock().now() + std::max(firstDelay, Duration::zero()) - state_->interval;
  State::scheduleNext(state_);
}

RepeatingTimer::~RepeatingTimer() { stop(); }

RepeatingTimer& RepeatingTimer::operator=(RepeatingTimer&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

void RepeatingTimer::stop() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  // Covers an item that has already started but is still waiting for the mutex in fire():
  // cancelling it comes too late, so it has to see this flag.
  state_->stopped = true;
  state_->pending.cancel();
  // Waiting on the tick's own thread would deadlock, since `ticking` is cleared only after the
  // handler returns.
  if (state_->tickThread != std::this_thread::get_id()) {
    state_->tickEnded.wait(lock, [&] { return !state_->ticking; });
  }
}

bool RepeatingTimer::isRunning() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->stopped;
}

}  // namespace platform
