/*
 * Watches a descriptor from a thread of its own and hands each readiness to a queue as one run of
 * the event handler. The watcher polls the descriptor together with an eventfd, so cancel() can
 * end a wait that has no timeout. The flags in State, guarded by its mutex, link the three sides:
 * resume() starts the watcher, a queued run clears `handlerQueued` to let it poll again, and
 * cancel() stops it, joins it and queues the cancel handler.
 */
#include "CorvelMacNative/platform/api/runloop/read_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "CorvelMacNative/platform/api/runloop/serial_queue.h"

namespace platform {

struct ReadSource::State : std::enable_shared_from_this<ReadSource::State> {
  int fd = -1;
  Queue* queue = nullptr;
  std::function<void()> eventHandler;
  std::function<void()> cancelHandler;
  int stopFd = -1;  // an eventfd that ends the watcher's wait

  std::mutex mutex;
  std::condition_variable changed;
  bool resumed = false;
  bool cancelled = false;
  bool handlerQueued = false;  // an event handler run is queued or under way
  std::thread watcher;

  // Waits for data and queues one handler run at a time until cancelled.
  void watch() {
    setCurrentThreadName("read-source");
    for (;;) {
      {
        std::unique_lock lock(mutex);
        // poll() reports unread data again on each call, so polling before the handler has read it
        // would queue run after run. Cancellation also ends this wait, because a run that is
        // skipped leaves `handlerQueued` set.
        changed.wait(lock, [this] { return cancelled || !handlerQueued; });
        if (cancelled) return;
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      // The stop signal is looked at before the data, so a cancel wins when both are ready.
      if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      if ((fds[0].revents & POLLNVAL) != 0) return;
      {
        std::lock_guard lock(mutex);
        if (cancelled) return;
        handlerQueued = true;
      }
      // A weak reference keeps a run still waiting in the queue from prolonging the life of the
      // state.
      std::weak_ptr<State> weak = weak_from_this();
      queue->async([weak] {
        const auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard lock(self->mutex);
          if (self->cancelled) return;
        }
        // Called without the mutex, so the handler may itself call cancel(), which takes it.
        self->eventHandler();
        {
          std::lock_guard lock(self->mutex);
          self->handlerQueued = false;
        }
        self->changed.notify_all();
      });
    }
  }
};

ReadSource::ReadSource(int fd, Queue& queue, std::function<void()> eventHandler,
                       std::function<void()> cancelHandler)
    : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->queue = &queue;
  state_->eventHandler = std::move(eventHandler);
  state_->cancelHandler = std::move(cancelHandler);
  state_->stopFd = ::eventfd(0, EFD_CLOEXEC);
}

ReadSource::~ReadSource() { cancel(); }

void ReadSource::resume() {
  std::lock_guard lock(state_->mutex);
  if (state_->resumed || state_->cancelled) return;
  state_->resumed = true;
  // The thread is stored under the lock, so a concurrent cancel() either finds it here to join or
  // has already set `cancelled` and kept it from starting.
  state_->watcher = std::thread([state = state_] { state->watch(); });
}

void ReadSource::cancel() {
  std::thread watcher;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // Taken out under the lock but joined after it is released: the watcher needs the same mutex
    // to see the cancellation and return.
    watcher = std::move(state_->watcher);
  }
  state_->changed.notify_all();
  const std::uint64_t one = 1;
  if (state_->stopFd >= 0 && ::write(state_->stopFd, &one, sizeof one) < 0) {
    // Not expected for an eventfd; the watcher then ends with the descriptor's closing below.
  }
  if (watcher.joinable()) watcher.join();
  // Closed only after the join, so the watcher cannot poll a descriptor number that has been
  // reused.
  if (state_->stopFd >= 0) ::close(state_->stopFd);
  state_->stopFd = -1;
  // After the event handlers already queued, which see the cancellation and do nothing.
  state_->queue->async([state = state_] {
    if (state->cancelHandler) state->cancelHandler();
    state->cancelHandler = nullptr;
    state->eventHandler = nullptr;
  });
}

}  // namespace platform
