/*
 * Runs a run loop on a detached thread and coordinates its start and end with the caller. body
 * publishes its loop under the mutex and signals readySem_, which start waits for. stop queues the
 * last work on that loop, and body signals exitSem_ once the loop has returned.
 */
#include "CorvelMacNative/daemon/player/display_link_run_loop_thread.h"

#include <chrono>
#include <thread>

#include "CorvelMacNative/platform/api/runloop/serial_queue.h"

namespace player {

using namespace std::chrono_literals;

DisplayLinkRunLoopThread::~DisplayLinkRunLoopThread() {
  if (const auto loop = cfRunLoop()) loop->stop();
}

void DisplayLinkRunLoopThread::body(std::weak_ptr<DisplayLinkRunLoopThread> weakSelf) {
  platform::setCurrentThreadName("Tessavane.DisplayLink");
  const std::shared_ptr<platform::RunLoop> loop = platform::RunLoop::current();
  {
    // The strong reference ends with this block, before the loop runs; held longer, it would keep
    // the object alive and its destructor could not stop the loop.
    const auto self = weakSelf.lock();
    if (!self) return;
    // A port gives the run loop a source, so it keeps running until stopped.
    loop->addPort();
    {
      std::lock_guard lock(self->mutex_);
      self->cfRunLoop_ = loop;
    }
    self->readySem_.signal();
  }
  loop->run();
  if (const auto self = weakSelf.lock()) {
    {
      std::lock_guard lock(self->mutex_);
      // A later start may have published another loop by now, which must stay.
      if (self->cfRunLoop_ == loop) self->cfRunLoop_.reset();
    }
    self->exitSem_.signal();
  }
}

void DisplayLinkRunLoopThread::start() {
  if (thread_) return;
  thread_ = true;
  // The object must be owned by a shared_ptr; otherwise the weak reference is empty and body
  // returns without a loop.
  std::thread(body, weak_from_this()).detach();
  readySem_.waitFor(1s);
}

void DisplayLinkRunLoopThread::stop(std::function<void()> finalAction) {
  if (!thread_) return;
  thread_ = false;
  if (const auto loop = cfRunLoop()) {
    std::weak_ptr<platform::RunLoop> weakLoop = loop;
    loop->perform([finalAction = std::move(finalAction), weakLoop] {
      if (finalAction) finalAction();
      if (const auto running = weakLoop.lock()) running->stop();
    });
    loop->wakeUp();
    exitSem_.waitFor(300ms);
  }
}

std::shared_ptr<platform::RunLoop> DisplayLinkRunLoopThread::cfRunLoop() const {
  std::lock_guard lock(mutex_);
  return cfRunLoop_;
}

}  // namespace player
