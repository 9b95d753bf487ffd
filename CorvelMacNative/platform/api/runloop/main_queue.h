// The main queue: all user-interface state and host commands are touched only from the work it
// runs. Any thread may submit work; the thread that drives the queue (run, runPending, runFor, or
// an outside driver through setWakeHook and runDue) executes it. On a VirtualClock, runFor steps virtual time
// from one due item to the next, so a test sees a 30 s delay expire without waiting.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "CorvelMacNative/platform/api/runloop/queue.h"
#include "CorvelMacNative/platform/api/runloop/task_schedule.h"

namespace platform {

class MainQueue final : public ScheduledQueue {
 public:
  explicit MainQueue(Clock& clock = realClock());
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // The process's own main queue, on the real clock.
  static MainQueue& shared();

  bool isCurrent() const override;

  // Runs items on the calling thread as they fall due until stop() is called (the
  // application's main loop). Returns after the item that called stop().
  void run();
  // Makes the current run() return after its running item, or the next run() return at once.
  // Safe from any thread and from inside an item; pending items stay queued.
  void stop();

  // Runs every item that is due now, including items they submit that are due now, and
  // returns how many ran.
  std::size_t runPending();

  // Runs the queue for `span` of its clock's time. On a VirtualClock the clock is advanced to
  // each due time in turn and ends at now + span; on the real clock the loop runs that long.
  void runFor(Duration span);

  std::optional<MonotonicTime> nextDue() const { return schedule_.nextDue(); }

  void async(std::function<void()> work) override;
  WorkItem asyncAfter(Duration delay, std::function<void()> work) override;

  // An outside driver (a desktop's event loop) runs the queue in place of run(). `wake` is called
  // on the adding thread after each item is added, so the driver can wake and call runDue; it must
  // not add work itself. Null removes it; once this returns, the previous hook is not called again.
  void setWakeHook(std::function<void()> wake);
  struct DueRun {
    std::size_t ran = 0;                   // items run (cancelled ones are not counted)
    std::optional<MonotonicTime> nextDue;  // when the earliest item left falls due
  };
  // Runs at most `limit` of the items due now, in order, on the calling thread, so a driver
  // keeps its own events flowing under a flood of work. Returns early after an item that called
  // stop(), leaving the request for takeStopRequest.
  DueRun runDue(std::size_t limit);
  // For an outside driver's loop: whether stop() was called since the last run ended or the last
  // call, clearing the request.
  bool takeStopRequest() { return stopRequested_.exchange(false); }

 private:
  void wake();

  VirtualClock* virtualClock_;
  std::atomic<std::thread::id> runner_{};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> hasWake_{false};
  std::mutex wakeMutex_;
  std::function<void()> wake_;
};

}  // namespace platform
