// What every queue offers: work submitted from any thread runs one item at a time, in order of
// due time and then of submission, on the queue's own thread.
#pragma once

#include <functional>

#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/runloop/work_item.h"

namespace platform {

class Queue {
 public:
  virtual ~Queue() = default;

  // Runs `work` as soon as the items before it are done.
  virtual void async(std::function<void()> work) = 0;
  // Runs `work` once `delay` has passed on the queue's clock; a delay of zero or less is due at
  // once. The returned handle cancels it.
  virtual WorkItem asyncAfter(Duration delay, std::function<void()> work) = 0;

  virtual Clock& clock() const = 0;
  // Whether the calling thread is the one running this queue's items right now.
  virtual bool isCurrent() const = 0;
};

}  // namespace platform
