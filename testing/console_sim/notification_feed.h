// The notifications that the session-manager web service pushes to a client, as the console's
// side produces them: the test (or the service, when a request arrives) pushes them here, and the
// client's producer thread takes them and appends them to its own queue.
//
// The producer thread belongs to the client (whoever created the client's record), so the feed
// never calls into it: the producer pulls. It can block in waitNext() with its own stop
// descriptor, or put readFd() into its own poll/select beside its stop pipe and take() when it
// is readable:
//
//   // producer thread, until its stop pipe fires
//   while (auto n = feed.waitNext(stopPipeReadFd)) {
//     append(n->type, json_tokener_parse(n->json.c_str()), n->raw());   // the client's own queue
//   }
//
//   feed.push({16, sim::sessionMessageNotificationJson(text)});      // at once
//   feed.push({4, "{}", "", 50ms});                                   // 50 ms from now
//
// Notifications come out in the order they fall due (push order among equal times). All
// operations are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace sim {

struct Notification {
  int type = 0;                        // 16 a session message; 4 and 32 the two deletion notifications
  std::string json{};                  // the notification's JSON text (the producer parses it)
  std::string rawText{};               // the raw text as the service sent it; empty: the same as json
  std::chrono::milliseconds delay{0};  // due this long after the push

  const std::string& raw() const { return rawText.empty() ? json : rawText; }
};

// The JSON of a session-message notification (type 16) carrying the console's message text:
// {"body":{"data":{"sessionMessage":{"payload":"ver=1.0, type=text, body=<messageText>"}}}}
// with the payload written as a JSON string (quotes and backslashes of the text escaped).
std::string sessionMessageNotificationJson(const std::string& messageText);
// The same as a Notification of type 16.
Notification sessionMessageNotification(const std::string& messageText,
                                        std::chrono::milliseconds delay = std::chrono::milliseconds(0));

class NotificationFeed {
 public:
  NotificationFeed();
  ~NotificationFeed();  // notifications not taken are dropped
  NotificationFeed(const NotificationFeed&) = delete;
  NotificationFeed& operator=(const NotificationFeed&) = delete;

  void push(Notification notification);

  // Readable (POLLIN) exactly while a due notification waits to be taken.
  int readFd() const { return eventFd_; }
  // The next due notification, or none; never blocks.
  std::optional<Notification> take();
  // Blocks until a notification is due (and returns it), until `stopFd` is readable, or until
  // `timeout` has passed (negative: no limit); none in the last two cases. stopFd -1: no stop fd.
  std::optional<Notification> waitNext(int stopFd = -1,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

  size_t pushedCount() const;
  size_t takenCount() const;
  // Waits (real time) until at least `count` notifications have been taken; true when they were.
  bool waitTaken(size_t count, std::chrono::milliseconds timeout) const;

 private:
  using Clock = std::chrono::steady_clock;
  void schedule();          // the timer thread: moves notifications to ready_ when they fall due
  void promoteDueLocked();  // under mutex_
  void updateFdLocked();    // under mutex_: the event fd readable iff ready_ is not empty

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::multimap<Clock::time_point, Notification> scheduled_;
  std::deque<Notification> ready_;
  bool fdSignalled_ = false;
  bool stopping_ = false;
  size_t pushed_ = 0;
  size_t taken_ = 0;
  int eventFd_ = -1;
  std::thread timer_;
};

}  // namespace sim
