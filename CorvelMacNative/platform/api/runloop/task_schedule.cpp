/*
 * Holds a queue's pending items in a map sorted by due time and hands them out as the clock
 * reaches them. async() and asyncAfter() add items, and the thread that runs the queue takes them
 * with takeDue() or sleeps in waitForDue(). Adding and closing both signal `changed_`, so a
 * sleeper looks again at what is earliest.
 */
#include "CorvelMacNative/platform/api/runloop/task_schedule.h"

#include <vector>

namespace platform {

void TaskSchedule::add(MonotonicTime due, WorkItem item) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // The sequence number breaks ties: two items due at the same time leave in the order they were
    // added.
    items_.emplace(std::make_pair(due, nextSequence_++), std::move(item));
  }
  changed_.notify_all();
}

std::optional<WorkItem> TaskSchedule::takeDueLocked() {
  const MonotonicTime now = clock_.now();
  while (!items_.empty()) {
    auto first = items_.begin();
    // The map is sorted, so once the first item is not yet due, none is.
    if (first->first.first > now) return std::nullopt;
    WorkItem item = std::move(first->second);
    items_.erase(first);
    if (!item.isCancelled()) return item;
  }
  return std::nullopt;
}

std::optional<WorkItem> TaskSchedule::takeDue() {
  std::lock_guard lock(mutex_);
  return takeDueLocked();
}

std::optional<WorkItem> TaskSchedule::waitForDue(MonotonicTime limit) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) return std::nullopt;
    if (auto item = takeDueLocked()) return item;
    const MonotonicTime now = clock_.now();
    if (now >= limit) return std::nullopt;
    // With a limit of 30 and the first item due at 50 it sleeps until 30 and returns nothing; with
    // the item due at 20 it wakes then and takes it.
    MonotonicTime wakeAt = limit;
    if (!items_.empty() && items_.begin()->first.first < wakeAt) wakeAt = items_.begin()->first.first;
    // Wake for the earliest due time, a newly added item (it may be due earlier) or close().
    const std::uint64_t sequenceBefore = nextSequence_;
    clock_.waitUntil(lock, changed_, wakeAt, [&] { return closed_ || nextSequence_ != sequenceBefore; });
  }
}

std::optional<MonotonicTime> TaskSchedule::nextDue() const {
  std::lock_guard lock(mutex_);
  // Cancelled items still count until takeDueLocked() reaches them, so this may be the time of
  // work that will not run.
  if (items_.empty()) return std::nullopt;
  return items_.begin()->first.first;
}

void TaskSchedule::close() {
  // Captures may have destructors that call back into this schedule, which would deadlock on
  // `mutex_`.
  std::vector<WorkItem> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& entry : items_) dropped.push_back(std::move(entry.second));
    items_.clear();
  }
  changed_.notify_all();
  // The dropped items' captures are destroyed here, outside the lock.
}

void ScheduledQueue::async(std::function<void()> work) {
  schedule_.add(clock().now(), WorkItem(std::move(work)));
}

WorkItem ScheduledQueue::asyncAfter(Duration delay, std::function<void()> work) {
  WorkItem item(std::move(work));
  // The schedule gets a copy that shares its state with the returned handle, so cancelling the
  // handle reaches the queued item.
  schedule_.add(clock().deadlineAfter(delay), item);
  return item;
}

}  // namespace platform
