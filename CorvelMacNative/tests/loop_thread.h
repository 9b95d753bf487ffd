// Test support: a thread running a run loop of its own until the fixture goes.
#pragma once

#include <future>
#include <memory>
#include <thread>

#include "CorvelMacNative/platform/api/runloop/run_loop.h"

struct LoopThread {
  LoopThread() {
    std::promise<std::shared_ptr<platform::RunLoop>> ready;
    thread = std::thread([&ready] {
      auto current = platform::RunLoop::current();
      current->addPort();
      ready.set_value(current);
      current->run();
    });
    loop = ready.get_future().get();
  }
  ~LoopThread() {
    loop->stop();
    thread.join();
  }
  // Waits until every block performed so far has run.
  void drain() {
    std::promise<void> done;
    loop->perform([&] { done.set_value(); });
    loop->wakeUp();
    done.get_future().wait();
  }
  std::shared_ptr<platform::RunLoop> loop;
  std::thread thread;
};
