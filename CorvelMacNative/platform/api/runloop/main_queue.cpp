/*
 * Executes queued work on whichever thread drives it, either by blocking in run or through an
 * outside loop that calls runDue. Submissions enter the base queue before the wake hook fires, so
 * a woken driver finds the item. Each driving method records its thread for isCurrent, and stop
 * leaves a flag that run and runDue check between items.
 */
#include "CorvelMacNative/platform/api/runloop/main_queue.h"

namespace platform {

namespace {

// Marks the calling thread as the one running the queue for the guard's lifetime.
class RunnerScope {
 public:
  explicit RunnerScope(std::atomic<std::thread::id>& runner)
      : runner_(runner), previous_(runner.exchange(std::this_thread::get_id())) {}
  // Restoring the earlier id keeps isCurrent true for the outer loop when an item itself calls
  // runPending or runFor.
  ~RunnerScope() { runner_.store(previous_); }

 private:
  std::atomic<std::thread::id>& runner_;
  std::thread::id previous_;
};

}  // namespace

MainQueue::MainQueue(Clock& clock)
    : ScheduledQueue(clock), virtualClock_(dynamic_cast<VirtualClock*>(&clock)) {}

MainQueue& MainQueue::shared() {
  static MainQueue queue(realClock());
  return queue;
}

bool MainQueue::isCurrent() const { return runner_.load() == std::this_thread::get_id(); }

void MainQueue::run() {
  RunnerScope scope(runner_);
  while (!stopRequested_.exchange(false)) {
    std::optional<WorkItem> item = schedule_.waitForDue();
    if (!item) break;
    item->perform();
  }
}

void MainQueue::stop() {
  // The flag must be set before the empty item is queued, or run could consume that item, see no
  // request and wait again.
  stopRequested_.store(true);
  // Wake a run() that is waiting; the stop flag is checked after each item as well.
  async([] {});
}

void MainQueue::async(std::function<void()> work) {
  ScheduledQueue::async(std::move(work));
  wake();
}

WorkItem MainQueue::asyncAfter(Duration delay, std::function<void()> work) {
  WorkItem item = ScheduledQueue::asyncAfter(delay, std::move(work));
  wake();
  return item;
}

void MainQueue::setWakeHook(std::function<void()> wake) {
  std::lock_guard lock(wakeMutex_);
  hasWake_.store(static_cast<bool>(wake));
  wake_ = std::move(wake);
}

void MainQueue::wake() {
  if (!hasWake_.load()) return;
  // Called under the lock, so a hook that was replaced is never called afterwards.
  std::lock_guard lock(wakeMutex_);
  // wakeMutex_ is not recursive, so the hook must not call setWakeHook or add work, which would
  // lock it again.
  if (wake_) wake_();
}

MainQueue::DueRun MainQueue::runDue(std::size_t limit) {
  RunnerScope scope(runner_);
  DueRun result;
  for (std::size_t taken = 0; taken < limit; ++taken) {
    std::optional<WorkItem> item = schedule_.takeDue();
    if (!item) break;
    if (item->perform()) ++result.ran;
    if (stopRequested_.load()) break;
  }
  result.nextDue = schedule_.nextDue();
  return result;
}

std::size_t MainQueue::runPending() {
  RunnerScope scope(runner_);
  std::size_t count = 0;
  while (std::optional<WorkItem> item = schedule_.takeDue()) {
    if (item->perform()) ++count;
  }
  return count;
}

void MainQueue::runFor(Duration span) {
  const MonotonicTime target = clock().now() + span;
  if (virtualClock_ == nullptr) {
    RunnerScope scope(runner_);
    while (std::optional<WorkItem> item = schedule_.waitForDue(target)) item->perform();
    return;
  }
  for (;;) {
    runPending();
    const std::optional<MonotonicTime> next = schedule_.nextDue();
    // With items due 2 s and 7 s from now, a 5 s span steps to 2 s, runs the first, then leaves
    // the loop and ends at 5 s with the second still queued.
    if (!next || *next > target) break;
    virtualClock_->advanceTo(*next);
  }
  virtualClock_->advanceTo(target);
  runPending();
}

}  // namespace platform
