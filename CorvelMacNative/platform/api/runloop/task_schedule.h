// The pending work of one queue, ordered by due time and then by submission. Shared by the main
// queue (run by whichever thread drives it) and the serial queues (run by a worker thread).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/runloop/queue.h"
#include "CorvelMacNative/platform/api/runloop/work_item.h"

namespace platform {

class TaskSchedule {
 public:
  explicit TaskSchedule(Clock& clock) : clock_(clock) {}

  Clock& clock() const { return clock_; }

  void add(MonotonicTime due, WorkItem item);

  // The earliest item that is due now, if any; cancelled items are skipped.
  std::optional<WorkItem> takeDue();

  // Blocks until an item is due and returns it, or returns nothing once `limit` is reached on
  // the clock or close() was called.
  std::optional<WorkItem> waitForDue(MonotonicTime limit = MonotonicTime::max());

  // Due time of the earliest pending item.
  std::optional<MonotonicTime> nextDue() const;

  // Wakes every waiter; waitForDue returns nothing from now on. Pending items are dropped.
  void close();

 private:
  std::optional<WorkItem> takeDueLocked();

  Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<std::pair<MonotonicTime, std::uint64_t>, WorkItem> items_;
  std::uint64_t nextSequence_ = 0;
  bool closed_ = false;
};

// A queue whose pending work lives in a TaskSchedule; the subclass decides which thread runs it.
class ScheduledQueue : public Queue {
 public:
  explicit ScheduledQueue(Clock& clock) : schedule_(clock) {}

  void async(std::function<void()> work) override;
  WorkItem asyncAfter(Duration delay, std::function<void()> work) override;
  Clock& clock() const override { return schedule_.clock(); }

 protected:
  TaskSchedule schedule_;
};

}  // namespace platform
