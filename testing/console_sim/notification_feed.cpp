/*
 * Holds pushed notifications until they fall due, then hands them to whoever takes them. A push
 * enters scheduled_, sorted by due time; promoteDueLocked moves due entries to ready_, and take
 * pops them from there. A timer thread does the same promotion when nobody calls in, which is what
 * wakes a thread blocked in poll. One mutex guards both queues and the counters, and each change
 * to ready_ is followed by updateFdLocked before the mutex is released.
 */
#include "testing/console_sim/notification_feed.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

namespace sim {

std::string sessionMessageNotificationJson(const std::string& messageText) {
  nlohmann::ordered_json notification;
  // The payload is stored as a string, so a message {"a":1} appears inside it as {\"a\":1}. dump()
  // throws when the text is not valid UTF-8.
  notification["body"]["data"]["sessionMessage"]["payload"] = "ver=1.0, type=text, body=" + messageText;
  return notification.dump();
}

Notification sessionMessageNotification(const std::string& messageText, std::chrono::milliseconds delay) {
  return Notification{16, sessionMessageNotificationJson(messageText), "", delay};
}

NotificationFeed::NotificationFeed() {
  eventFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (eventFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  timer_ = std::thread([this] { schedule(); });
}

NotificationFeed::~NotificationFeed() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The timer thread uses the event descriptor, so it must have ended before the descriptor is
  // closed.
  timer_.join();
  ::close(eventFd_);
}

void NotificationFeed::push(Notification notification) {
  {
    std::lock_guard lock(mutex_);
    ++pushed_;
    const auto due = Clock::now() + notification.delay;
    scheduled_.emplace(due, std::move(notification));
    promoteDueLocked();
    updateFdLocked();
  }
  // Wakes the timer thread, which may be sleeping towards a later due time than the new one.
  changed_.notify_all();
}

std::optional<Notification> NotificationFeed::take() {
  std::optional<Notification> result;
  {
    std::lock_guard lock(mutex_);
    promoteDueLocked();
    if (!ready_.empty()) {
      result = std::move(ready_.front());
      ready_.pop_front();
      ++taken_;
    }
    updateFdLocked();
  }
  if (result) changed_.notify_all();
  return result;
}

std::optional<Notification> NotificationFeed::waitNext(int stopFd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {eventFd_, POLLIN, 0}};
    int wait = -1;
    if (timeout.count() >= 0) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of polling with 0 and giving up early. The
      // deadline is fixed before the loop, so retries don't extend the timeout.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    const int n = poll(stopFd >= 0 ? fds : fds + 1, stopFd >= 0 ? 2 : 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // Checked before the feed, so a stop wins when both descriptors are readable.
    if (stopFd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return std::nullopt;
    if (fds[1].revents & POLLIN) {
      if (auto notification = take()) return notification;
      continue;  // another taker was first
    }
    if (n == 0) return std::nullopt;
  }
}

size_t NotificationFeed::pushedCount() const {
  std::lock_guard lock(mutex_);
  return pushed_;
}

size_t NotificationFeed::takenCount() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

bool NotificationFeed::waitTaken(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return taken_ >= count; });
}

void NotificationFeed::schedule() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    promoteDueLocked();
    updateFdLocked();
    if (scheduled_.empty()) {
      // A wakeup for any reason is fine here, since the loop checks stopping_ and both queues
      // again.
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, scheduled_.begin()->first);
    }
  }
}

void NotificationFeed::promoteDueLocked() {
  const auto now = Clock::now();
  while (!scheduled_.empty() && scheduled_.begin()->first <= now) {
    ready_.push_back(std::move(scheduled_.begin()->second));
    scheduled_.erase(scheduled_.begin());
  }
}

void NotificationFeed::updateFdLocked() {
  // fdSignalled_ mirrors the eventfd counter, which stays at 0 or 1: three ready entries cause one
  // write, and the single read comes when the last is taken.
  if (!ready_.empty() && !fdSignalled_) {
    const uint64_t one = 1;
    if (::write(eventFd_, &one, sizeof one) == sizeof one) fdSignalled_ = true;
  } else if (ready_.empty() && fdSignalled_) {
    uint64_t value = 0;
    if (::read(eventFd_, &value, sizeof value) == sizeof value) fdSignalled_ = false;
  }
}

}  // namespace sim
