#pragma once
// `DisplayLinkRunLoopThread`: one dedicated thread, "Tessavane.DisplayLink", whose run loop
// carries the player window's display link. The thread holds only a weak reference to this
// object; a later start after stop makes a new thread.

#include <functional>
#include <memory>
#include <mutex>

#include "CorvelMacNative/platform/api/runloop/run_loop.h"
#include "CorvelMacNative/platform/api/runloop/semaphore.h"

namespace player {

class DisplayLinkRunLoopThread : public std::enable_shared_from_this<DisplayLinkRunLoopThread> {
 public:
  DisplayLinkRunLoopThread() = default;
  // Stops a thread still running, without waiting for it.
  ~DisplayLinkRunLoopThread();
  DisplayLinkRunLoopThread(const DisplayLinkRunLoopThread&) = delete;
  DisplayLinkRunLoopThread& operator=(const DisplayLinkRunLoopThread&) = delete;

  // Main thread. Starts the thread unless it runs, and waits up to 1 s for its run loop.
  void start();
  // Main thread. Runs `finalAction` (when given) on the run loop, stops the loop and waits up to
  // 300 ms for the thread to end.
  void stop(std::function<void()> finalAction);

  // The thread's run loop while it runs.
  std::shared_ptr<platform::RunLoop> cfRunLoop() const;

 private:
  static void body(std::weak_ptr<DisplayLinkRunLoopThread> weakSelf);

  mutable std::mutex mutex_;
  std::shared_ptr<platform::RunLoop> cfRunLoop_;
  // Thread handshakes: their waits are bounded on the real clock.
  platform::Semaphore readySem_{0};
  platform::Semaphore exitSem_{0};
  bool thread_ = false;  // a thread was started and not yet stopped
};

}  // namespace player
