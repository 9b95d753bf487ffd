// Display links: callbacks paced to a screen's refresh. The window's link (macOS 14 and later)
// calls its target on the run loop it was added to; the CVDisplayLink (macOS 13) calls its output
// callback on a thread of its own. Links are reached through DisplayLinks, one per process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "CorvelMacNative/platform/api/runloop/run_loop.h"

namespace platform {

class Window;

struct DisplayFrameRateRange {
  double minimum = 0;
  double maximum = 0;
  double preferred = 0;
};

// The window's display link. Made paused = false and unscheduled; it fires only once added to a
// run loop, while not paused and until invalidated. Scheduling, pausing, the rate range and
// invalidation belong to the thread of the run loop it was added to, once it was added.
class DisplayLink {
 public:
  virtual ~DisplayLink() = default;
  // Schedules the link on `loop` for its common modes.
  virtual void addToRunLoop(const std::shared_ptr<RunLoop>& loop) = 0;
  virtual void setPaused(bool paused) = 0;
  virtual bool isPaused() const = 0;
  virtual void setPreferredFrameRateRange(DisplayFrameRateRange range) = 0;
  virtual DisplayFrameRateRange preferredFrameRateRange() const = 0;
  // Stops the link for good and drops it from its run loop.
  virtual void invalidate() = 0;
  // Seconds between the screen's refreshes, as of the latest callback (0 before any).
  virtual double duration() const = 0;
};

// What every backend's window link shares: its run loop, pause, rate range, invalidation and the
// latest period, and performing the target on the run loop at a refresh. A backend calls refresh()
// from its own thread at each refresh of the link's screen.
class RunLoopDisplayLink : public DisplayLink, public std::enable_shared_from_this<RunLoopDisplayLink> {
 public:
  explicit RunLoopDisplayLink(std::function<void(DisplayLink&)> target) : target_(std::move(target)) {}

  void addToRunLoop(const std::shared_ptr<RunLoop>& loop) override;
  void setPaused(bool paused) override;
  bool isPaused() const override;
  void setPreferredFrameRateRange(DisplayFrameRateRange range) override;
  DisplayFrameRateRange preferredFrameRateRange() const override;
  void invalidate() override;
  double duration() const override;

 protected:
  // One refresh, `period` seconds after the last: the target runs on the link's run loop when the
  // link may fire there. With `coalesce`, a refresh still waiting on the loop makes this one skip
  // (a busy loop misses refreshes rather than queueing them).
  void refresh(double period, bool coalesce);
  // After invalidate(), without the link's lock: the backend stops what paces it.
  virtual void didInvalidate() {}

 private:
  const std::function<void(DisplayLink&)> target_;
  mutable std::mutex mutex_;
  std::shared_ptr<RunLoop> loop_;
  bool paused_ = false;
  bool invalidated_ = false;
  bool waiting_ = false;  // a refresh is queued on the loop
  DisplayFrameRateRange range_;
  double duration_ = 0;
};

// Status codes of the CVDisplayLink calls.
inline constexpr int kCvReturnSuccess = 0;
inline constexpr int kCvReturnError = -6660;

// The CVDisplayLink: once started, its output callback runs on the link's own thread at every
// refresh of its current display.
class CvDisplayLink {
 public:
  using OutputCallback = int (*)(CvDisplayLink& link, void* context);

  virtual ~CvDisplayLink() = default;
  virtual int setCurrentDisplay(std::uint32_t displayId) = 0;
  virtual std::uint32_t currentDisplay() const = 0;
  virtual int setOutputCallback(OutputCallback callback, void* context) = 0;
  virtual int start() = 0;
  virtual int stop() = 0;
  virtual bool isRunning() const = 0;
  // Seconds between refreshes as measured (0 when unknown).
  virtual double actualOutputVideoRefreshPeriod() const = 0;
};

class DisplayLinks {
 public:
  virtual ~DisplayLinks() = default;
  // The process's display links.
  static DisplayLinks& shared();

  // The window's link (displayLinkWithTarget:selector:); `target` gets the link at each refresh
  // on the link's run loop. Main thread.
  virtual std::shared_ptr<DisplayLink> makeWindowDisplayLink(Window& window,
                                                             std::function<void(DisplayLink&)> target) = 0;
  // A CVDisplayLink for the active displays; nothing when it cannot be made.
  virtual std::shared_ptr<CvDisplayLink> makeCvDisplayLink() = 0;
};

}  // namespace platform
