// One thread that runs the simulated console: it polls the responders' sockets, runs timers
// (delayed answers) and tasks posted from the test's thread.
//
//   sim::PollLoop loop;                  // the thread starts here
//   sim::DiscoveryResponder d(loop, …);   // responders register their sockets with it
//   …                                    // destroy the responders first, then the loop
//
// Every callback runs on the loop thread, one at a time, so a responder needs no lock for state
// that only its callbacks touch. The loop is safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

class PollLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // Called with the poll revents of a watched descriptor.
  using ReadyHandler = std::function<void(short revents)>;

  PollLoop();
  ~PollLoop();  // stops and joins the thread; watched descriptors are not closed
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  // Watches fd for `events` (POLLIN, POLLOUT); replaces an earlier watch of the same fd.
  void watch(int fd, short events, ReadyHandler handler);
  // Stops watching fd. Once it returns, the handler is not running and will not run again
  // (when called from the loop thread itself, from the next iteration on).
  void unwatch(int fd);

  // Runs task on the loop thread after delay. Returns an id for cancel().
  uint64_t after(std::chrono::milliseconds delay, std::function<void()> task);
  void cancel(uint64_t timerId);
  // Runs task on the loop thread and waits until it has run (runs it at once on the loop thread).
  void runSync(const std::function<void()>& task);

  bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Watch {
    short events;
    ReadyHandler handler;
  };
  struct Timer {
    Clock::time_point due;
    std::function<void()> task;
  };

  void run();
  void wake();

  std::mutex mutex_;
  std::map<int, Watch> watches_;
  std::map<uint64_t, Timer> timers_;
  uint64_t nextTimerId_ = 1;
  bool stopping_ = false;
  int wakePipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace sim
