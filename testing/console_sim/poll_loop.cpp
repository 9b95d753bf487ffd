/*
 * One thread sleeps in poll() and, when it wakes, runs the timer tasks that are due and then the
 * handlers of ready descriptors. Other threads change the watch and timer maps under mutex_ and
 * then write a byte to a pipe polled along with the descriptors, so the sleep ends and the next
 * round rebuilds its descriptor list and timeout. Callbacks are taken out of the maps and called
 * with the mutex released, so they may call watch, unwatch, after and cancel themselves.
 */
#include "testing/console_sim/poll_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <stdexcept>
#include <system_error>

namespace sim {

PollLoop::PollLoop() {
  // Both ends are non-blocking: wake() must not stall on a full pipe, and the drain loop in run()
  // ends when a read finds the pipe empty.
  if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  thread_ = std::thread([this] { run(); });
}

PollLoop::~PollLoop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  // Join before closing, because the loop thread polls and reads the pipe until run() returns.
  thread_.join();
  close(wakePipe_[0]);
  close(wakePipe_[1]);
}

void PollLoop::wake() {
  const char byte = 1;
  // A full pipe already means a pending wake-up.
  [[maybe_unused]] ssize_t n = write(wakePipe_[1], &byte, 1);
}

void PollLoop::watch(int fd, short events, ReadyHandler handler) {
  {
    std::lock_guard lock(mutex_);
    watches_[fd] = Watch{events, std::move(handler)};
  }
  wake();
}

void PollLoop::unwatch(int fd) {
  {
    std::lock_guard lock(mutex_);
    watches_.erase(fd);
  }
  // A handler of fd may be running right now on the loop thread; a round trip through the loop
  // waits it out.
  if (!onLoopThread()) runSync([] {});
}

uint64_t PollLoop::after(std::chrono::milliseconds delay, std::function<void()> task) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = nextTimerId_++;
    timers_[id] = Timer{Clock::now() + delay, std::move(task)};
  }
  wake();
  return id;
}

void PollLoop::cancel(uint64_t timerId) {
  std::lock_guard lock(mutex_);
  timers_.erase(timerId);
}

void PollLoop::runSync(const std::function<void()>& task) {
  if (onLoopThread()) {
    // Waiting here would deadlock, since this thread is the one that would have to run the task.
    task();
    return;
  }
  std::promise<void> done;
  // Capturing locals by reference works because the wait below keeps this frame alive until the
  // task has run.
  after(std::chrono::milliseconds(0), [&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

void PollLoop::run() {
  std::vector<pollfd> fds;
  for (;;) {
    int timeoutMs = -1;
    fds.clear();
    fds.push_back(pollfd{wakePipe_[0], POLLIN, 0});
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (const auto& [fd, w] : watches_) fds.push_back(pollfd{fd, w.events, 0});
      const auto now = Clock::now();
      for (const auto& [id, t] : timers_) {
        // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until the
        // timer is due.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(t.due - now).count();
        if (wait < 0) wait = 0;
        if (timeoutMs < 0 || wait < timeoutMs) timeoutMs = static_cast<int>(wait);
      }
    }
    if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (fds[0].revents) {
      char drain[64];
      while (read(wakePipe_[0], drain, sizeof drain) > 0) {
      }
    }

    // Due timers, in the order they fall due.
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        auto due = timers_.end();
        const auto now = Clock::now();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
          // The strict comparison keeps the lower id on equal due times, so such tasks run in the
          // order they were added.
          if (it->second.due <= now && (due == timers_.end() || it->second.due < due->second.due)) due = it;
        }
        if (due == timers_.end()) break;
        task = std::move(due->second.task);
        timers_.erase(due);
      }
      task();
    }

    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      ReadyHandler handler;
      {
        std::lock_guard lock(mutex_);
        auto it = watches_.find(fds[i].fd);
        // Unwatched (or replaced by a watch for other events) since the poll: skip this round.
        if (it == watches_.end() || (it->second.events & fds[i].events) == 0) continue;
        // Copied, so the handler outlives its map entry if it unwatches its own descriptor.
        handler = it->second.handler;
      }
      handler(fds[i].revents);
    }
  }
}

}  // namespace sim
