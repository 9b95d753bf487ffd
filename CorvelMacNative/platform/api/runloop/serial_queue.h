// A private serial queue with its own worker thread, labelled by its role ("scvideo",
// "uvcstream", "gamepad", ...). The label names the thread as well (cut to 15 bytes).
#pragma once

#include <string>
#include <thread>

#include "CorvelMacNative/platform/api/runloop/queue.h"
#include "CorvelMacNative/platform/api/runloop/task_schedule.h"

namespace platform {

class SerialQueue final : public ScheduledQueue {
 public:
  explicit SerialQueue(std::string label, Clock& clock = realClock());
  // Lets the running item finish, drops the pending ones and joins the worker. Must not be
  // called from the queue's own items.
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  bool isCurrent() const override;

  // Runs `work` on the queue after the items due before it and waits for it. Called from the
  // queue's own thread it runs `work` in place.
  void sync(std::function<void()> work);

 private:
  void workerLoop();

  const std::string label_;
  std::thread worker_;
};

// Names the calling thread; Linux keeps at most 15 bytes of it.
void setCurrentThreadName(const std::string& name);

}  // namespace platform
