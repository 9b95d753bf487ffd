// A read source: while resumed, each time its descriptor has data to read, the event handler
// runs on the target queue (one run at a time: data that arrives while a run is queued or under
// way is seen by that run or the next). cancel() stops watching; the cancel handler then runs on
// the queue once, after any event handler already queued, and is the place to close the
// descriptor. Any thread may resume and cancel.
#pragma once

#include <functional>
#include <memory>

#include "CorvelMacNative/platform/api/runloop/queue.h"

namespace platform {

class ReadSource {
 public:
  ReadSource(int fd, Queue& queue, std::function<void()> eventHandler, std::function<void()> cancelHandler);
  // Cancels the source when that was not done.
  ~ReadSource();
  ReadSource(const ReadSource&) = delete;
  ReadSource& operator=(const ReadSource&) = delete;

  void resume();
  void cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
