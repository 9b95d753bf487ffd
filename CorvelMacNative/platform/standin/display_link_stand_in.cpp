/*
 * Display links whose refreshes come from tick() instead of a screen. StandInDisplayLinks hands
 * out window links and CV links, and its shared state refers to them weakly, so it does not keep
 * them alive. A tick gathers the links still alive under the shared lock, then refreshes the
 * window links and after them the CV links with that lock released. When an automatic period is
 * set, the first link made starts one thread that ticks at that period until the destructor tells
 * it to close and joins it.
 */
#include "CorvelMacNative/platform/standin/display_link_stand_in.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "CorvelMacNative/platform/api/runloop/serial_queue.h"

namespace platform {

namespace {

double seconds(Duration period) { return std::chrono::duration<double>(period).count(); }

class StandInWindowLink final : public RunLoopDisplayLink {
 public:
  using RunLoopDisplayLink::RunLoopDisplayLink;
  // Every tick reaches the loop: a test ticks and drains the loop in step.
  void refresh(Duration period) { RunLoopDisplayLink::refresh(seconds(period), false); }
};

// A CV link with two locks: mutex_ guards the fields for short reads and writes, while callMutex_
// is held for a whole callback so that stop() can wait for it. Where both are needed, callMutex_
// is taken first.
class StandInCvLink final : public CvDisplayLink {
 public:
  explicit StandInCvLink(bool callbackFails) : callbackFails_(callbackFails) {}

  int setCurrentDisplay(std::uint32_t displayId) override {
    std::lock_guard lock(mutex_);
    display_ = displayId;
    return kCvReturnSuccess;
  }
  std::uint32_t currentDisplay() const override {
    std::lock_guard lock(mutex_);
    return display_;
  }
  int setOutputCallback(OutputCallback callback, void* context) override {
    // A refused callback leaves callback_ null, so refresh() calls nothing even while the link is
    // running.
    if (callbackFails_) return kCvReturnError;
    std::lock_guard lock(mutex_);
    callback_ = callback;
    context_ = context;
    return kCvReturnSuccess;
  }
  int start() override {
    std::lock_guard lock(mutex_);
    running_ = true;
    return kCvReturnSuccess;
  }
  // The callback must not call stop() on its own link: refresh() already holds callMutex_, which
  // is not recursive.
  int stop() override {
    // Like the platform's, stopping waits for a callback under way.
    std::lock_guard calling(callMutex_);
    std::lock_guard lock(mutex_);
    running_ = false;
    return kCvReturnSuccess;
  }
  bool isRunning() const override {
    std::lock_guard lock(mutex_);
    return running_;
  }
  double actualOutputVideoRefreshPeriod() const override {
    std::lock_guard lock(mutex_);
    return period_;
  }

  void refresh(Duration period) {
    std::lock_guard calling(callMutex_);
    OutputCallback callback;
    void* context;
    {
      // Callback and context are copied as a pair under the lock and used after it, so the
      // callback may itself read this link's display or period. The period is stored before the
      // call and so already describes the tick under way.
      std::lock_guard lock(mutex_);
      if (!running_ || !callback_) return;
      period_ = seconds(period);
      callback = callback_;
      context = context_;
    }
    callback(*this, context);
  }

 private:
  const bool callbackFails_;
  std::mutex callMutex_;  // held while the callback runs
  mutable std::mutex mutex_;
  std::uint32_t display_ = 0;
  OutputCallback callback_ = nullptr;
  void* context_ = nullptr;
  bool running_ = false;
  double period_ = 0;
};

}  // namespace

struct StandInDisplayLinks::Shared {
  mutable std::mutex mutex;
  std::vector<std::weak_ptr<StandInWindowLink>> windowLinks;
  std::vector<std::weak_ptr<StandInCvLink>> cvLinks;
  int windowLinksMade = 0;
  int cvLinksMade = 0;
  bool cvCreationFails = false;
  bool cvCallbackFails = false;

  Duration autoTickPeriod{};
  bool tickerStarted = false;
  bool closing = false;
  std::condition_variable closed;
  std::thread ticker;

  void tick(Duration period) {
    std::vector<std::shared_ptr<StandInWindowLink>> windows;
    std::vector<std::shared_ptr<StandInCvLink>> cvs;
    {
      // Strong references keep the links alive through their refresh even if the program drops
      // them meanwhile. The lock ends before the refreshes because a callback may make or count
      // links, which takes the same mutex.
      std::lock_guard lock(mutex);
      for (const auto& weak : windowLinks)
        if (auto link = weak.lock()) windows.push_back(std::move(link));
      for (const auto& weak : cvLinks)
        if (auto link = weak.lock()) cvs.push_back(std::move(link));
    }
    for (const auto& link : windows) link->refresh(period);
    for (const auto& link : cvs) link->refresh(period);
  }

  // Called with `mutex` held when a link is made.
  void startTickerLocked(const std::shared_ptr<Shared>& self) {
    if (autoTickPeriod <= Duration::zero() || tickerStarted) return;
    tickerStarted = true;
    // A strong reference held by the thread would keep the state, which owns the thread object,
    // alive for as long as the thread runs.
    std::weak_ptr<Shared> weak = self;
    ticker = std::thread([weak, period = autoTickPeriod] {
      setCurrentThreadName("display-refresh");
      auto next = std::chrono::steady_clock::now();
      for (;;) {
        // Adding to the previous target, not to the current time, keeps delays from piling up:
        // with a 10 ms period the targets are 10, 20 and 30 ms after the start even if a tick
        // takes 4 ms. A target already past ends the wait at once, so late ticks are caught up.
        next += period;
        const auto shared = weak.lock();
        if (!shared) return;
        {
          std::unique_lock lock(shared->mutex);
          if (shared->closed.wait_until(lock, next, [&] { return shared->closing; })) return;
        }
        shared->tick(period);
      }
    });
  }
};

StandInDisplayLinks::StandInDisplayLinks(Duration autoTickPeriod) : shared_(std::make_shared<Shared>()) {
  shared_->autoTickPeriod = autoTickPeriod;
}

StandInDisplayLinks::~StandInDisplayLinks() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
  }
  shared_->closed.notify_all();
  // No thread exists if no link was made or the period was not above zero. A tick under way
  // finishes before join() returns.
  if (shared_->ticker.joinable()) shared_->ticker.join();
}

std::shared_ptr<DisplayLink> StandInDisplayLinks::makeWindowDisplayLink(
    Window&, std::function<void(DisplayLink&)> target) {
  auto link = std::make_shared<StandInWindowLink>(std::move(target));
  std::lock_guard lock(shared_->mutex);
  shared_->windowLinks.push_back(link);
  ++shared_->windowLinksMade;
  shared_->startTickerLocked(shared_);
  return link;
}

std::shared_ptr<CvDisplayLink> StandInDisplayLinks::makeCvDisplayLink() {
  std::lock_guard lock(shared_->mutex);
  // A refused creation is neither counted nor kept, and starts no ticker.
  if (shared_->cvCreationFails) return nullptr;
  // The flag is copied into the link here, so a later setCvCallbackFails() affects just the links
  // made after it.
  auto link = std::make_shared<StandInCvLink>(shared_->cvCallbackFails);
  shared_->cvLinks.push_back(link);
  ++shared_->cvLinksMade;
  shared_->startTickerLocked(shared_);
  return link;
}

void StandInDisplayLinks::tick(Duration period) { shared_->tick(period); }

int StandInDisplayLinks::windowLinksMade() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->windowLinksMade;
}

int StandInDisplayLinks::cvLinksMade() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->cvLinksMade;
}

std::vector<std::shared_ptr<DisplayLink>> StandInDisplayLinks::windowLinks() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::shared_ptr<DisplayLink>> links;
  // Links already dropped are skipped, so the list may be shorter than windowLinksMade().
  for (const auto& weak : shared_->windowLinks)
    if (auto link = weak.lock()) links.push_back(std::move(link));
  return links;
}

std::vector<std::shared_ptr<CvDisplayLink>> StandInDisplayLinks::cvLinks() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::shared_ptr<CvDisplayLink>> links;
  for (const auto& weak : shared_->cvLinks)
    if (auto link = weak.lock()) links.push_back(std::move(link));
  return links;
}

void StandInDisplayLinks::setCvCreationFails(bool fails) {
  std::lock_guard lock(shared_->mutex);
  shared_->cvCreationFails = fails;
}

void StandInDisplayLinks::setCvCallbackFails(bool fails) {
  std::lock_guard lock(shared_->mutex);
  shared_->cvCallbackFails = fails;
}

}  // namespace platform
