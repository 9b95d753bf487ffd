// A unit of work handed to a queue, with a handle that can cancel it before it starts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace platform {

class WorkItem {
 public:
  // An empty handle: cancel() does nothing.
  WorkItem() = default;
  explicit WorkItem(std::function<void()> work);

  // Keeps the work from starting if it has not started yet; work that is running goes on.
  // The work's function is released at once. Safe from any thread, any number of times.
  void cancel();
  bool isCancelled() const;

  // Runs the work unless it was cancelled or already ran. Returns whether it ran.
  bool perform();

  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State {
    mutable std::mutex mutex;
    std::function<void()> work;
    bool cancelled = false;
    bool started = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace platform
