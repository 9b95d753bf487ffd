/*
 * Runs a schedule's items one after another on a single worker thread, which sleeps in
 * waitForDue() until an item is due and ends when the destructor closes the schedule.
 */
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>

namespace platform {

void setCurrentThreadName(const std::string& name) {
  // A longer name would be refused whole, so it is cut first.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

SerialQueue::SerialQueue(std::string label, Clock& clock)
    : ScheduledQueue(clock), label_(std::move(label)), worker_([this] { workerLoop(); }) {}

SerialQueue::~SerialQueue() {
  schedule_.close();
  worker_.join();
}

void SerialQueue::workerLoop() {
  setCurrentThreadName(label_);
  while (std::optional<WorkItem> item = schedule_.waitForDue()) item->perform();
}

bool SerialQueue::isCurrent() const { return worker_.get_id() == std::this_thread::get_id(); }

void SerialQueue::sync(std::function<void()> work) {
  if (isCurrent()) {
    work();
    return;
  }
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  async([&] {
    work();
    // The mutex and condition live on the caller's stack; notifying under the lock keeps the
    // caller from returning and destroying them too early.
    std::lock_guard lock(mutex);
    done = true;
    finished.notify_all();
  });
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return done; });
}

}  // namespace platform
