#include "CorvelMacNative/platform/api/runloop/run_loop.h"

namespace platform {

std::shared_ptr<RunLoop> RunLoop::current() {
  thread_local std::shared_ptr<RunLoop> loop = std::make_shared<RunLoop>();
  return loop;
}

void RunLoop::addPort() {
  std::lock_guard lock(mutex_);
  hasSource_ = true;
}

void RunLoop::run() {
  std::unique_lock lock(mutex_);
  if (!hasSource_) return;
  stopRequested_ = false;
  while (!stopRequested_) {
    woken_.wait(lock, [this] { return wakePending_ || stopRequested_; });
    wakePending_ = false;
    // Blocks performed after this wake wait for the next one, as on the platform.
    std::deque<std::function<void()>> due;
    due.swap(blocks_);
    while (!due.empty() && !stopRequested_) {
      std::function<void()> block = std::move(due.front());
      due.pop_front();
      lock.unlock();
      block();
      lock.lock();
    }
    // A stop inside a block leaves the remaining blocks queued for a later run.
    while (!due.empty()) {
      blocks_.push_front(std::move(due.back()));
      due.pop_back();
    }
  }
  stopRequested_ = false;
}

void RunLoop::perform(std::function<void()> block) {
  std::lock_guard lock(mutex_);
  blocks_.push_back(std::move(block));
}

void RunLoop::wakeUp() {
  {
    std::lock_guard lock(mutex_);
    wakePending_ = true;
  }
  woken_.notify_all();
}

void RunLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  woken_.notify_all();
}

}  // namespace platform
