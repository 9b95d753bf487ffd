// A run loop that one thread runs: blocks performed on it run there, in order, whenever the loop
// is woken; stop() makes run() return once the blocks before it are done. A run loop with nothing
// to watch would return at once on the platform, so run() also waits for at least one source to
// be added (addPort). Any thread may perform, wake and stop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

class RunLoop : public std::enable_shared_from_this<RunLoop> {
 public:
  // The run loop of the calling thread, made on first use; it lives while the thread does and
  // while someone holds it.
  static std::shared_ptr<RunLoop> current();

  // Gives the loop a source to watch, so that run() keeps running until stopped.
  void addPort();
  // Runs performed blocks as the loop is woken until stop(); returns at once without a source.
  // Only the loop's own thread runs it.
  void run();

  // Queues `block` for the loop's common modes; it runs at the loop's next wake.
  void perform(std::function<void()> block);
  void wakeUp();
  // Makes run() return after the block it is running (or at once when idle).
  void stop();

 private:
  mutable std::mutex mutex_;
  std::condition_variable woken_;
  std::deque<std::function<void()>> blocks_;
  bool hasSource_ = false;
  bool wakePending_ = false;
  bool stopRequested_ = false;
};

}  // namespace platform
