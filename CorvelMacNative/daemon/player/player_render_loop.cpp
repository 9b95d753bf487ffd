// The player's render loop: the display link, the wake socket and the watchdog each run ticks on
// the render queue; a tick pins the newest frame of the region, hands it to the stage, counts it
// and sends statistics and live or idle changes to the main thread.
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "CorvelMacNative/daemon/player/player_page_scripts.h"
#include "CorvelMacNative/daemon/player/ps5_player_window_controller.h"
#include "CorvelMacNative/platform/api/runloop/main_thread.h"
#include "common/video_region/wake.h"

namespace player {

using namespace std::chrono_literals;

namespace {

constexpr double kPacingRateThreshold = 90;  // screens above this rate are paced
constexpr double kPacingInterval = 0.0115;   // seconds between commits on a fast screen
constexpr double kRateWindow = 1.0;          // seconds per frame-rate window
constexpr double kStalledRateWindow = 1.2;   // a window this long without closing counts raw
constexpr double kStatsInterval = 1.0;       // at most one unchanged-state push per second
constexpr auto kWatchdogFirstDelay = 80ms;
constexpr auto kWatchdogInterval = 500ms;

// The integer nearest to `value`, halves away from zero.
std::int64_t nearest(double value) { return std::int64_t(std::llround(value)); }

// A main-thread hand-off for the window that `stage` belongs to: each window has its own stage, so
// a hand-off still queued when its window closes finds another stage, or none, and does nothing.
// Otherwise one queued while the loop drains for a close would run after an immediate reopen,
// on a window whose picture it knows nothing of.
std::function<void(Ps5PlayerWindowController&)> forWindowOf(
    const std::shared_ptr<MetalVideoStageView>& stage, std::function<void(Ps5PlayerWindowController&)> work) {
  return [stage = std::weak_ptr<MetalVideoStageView>(stage),
          work = std::move(work)](Ps5PlayerWindowController& self) {
    const std::shared_ptr<MetalVideoStageView> current = stage.lock();
    if (current && current == self.metalStageView) work(self);
  };
}

}  // namespace

double Ps5PlayerWindowController::mediaNow() const {
  return std::chrono::duration<double>(services_.clock->now().time_since_epoch()).count();
}

void Ps5PlayerWindowController::onMain(std::function<void(Ps5PlayerWindowController&)> work) {
  application_.queue().async([weakSelf = weak_from_this(), work = std::move(work)] {
    if (const auto self = weakSelf.lock()) work(*self);
  });
}

void Ps5PlayerWindowController::onRenderQueue(std::function<void(Ps5PlayerWindowController&)> work) {
  renderQueue_->async([weakSelf = weak_from_this(), work = std::move(work)] {
    if (const auto self = weakSelf.lock()) work(*self);
  });
}

// ---------------------------------------------------------------------------------------------
// Starting and stopping (main thread)

void Ps5PlayerWindowController::startRenderLoop() {
  CORVEL_ASSERT_MAIN_THREAD();
  if (!metalStageView) return;

  if (!latencyActivity)
    latencyActivity = services_.activities->beginActivity(kPlayerActivityOptions, kPlayerActivityReason);

  if (window) {
    const bool visible = windowIsSeen();
    if (services_.osVersion.major >= 14) {
      if (!caDisplayLink) {
        displayLinkThread->start();
        const std::weak_ptr<Ps5PlayerWindowController> weakSelf = weak_from_this();
        auto link =
            services_.displayLinks->makeWindowDisplayLink(*window, [weakSelf](platform::DisplayLink& sender) {
              if (const auto self = weakSelf.lock()) self->handleCaDisplayLinkTick(sender);
            });
        link->setPreferredFrameRateRange({60, 60, 60});
        link->setPaused(!visible);
        caDisplayLink = link;
        {
          std::lock_guard lock(displayLinkLock);
          displayLinkActiveFlag = true;
          displayLinkTickPending = false;
        }
        if (const auto loop = displayLinkThread->cfRunLoop()) {
          loop->perform([link, weakLoop = std::weak_ptr<platform::RunLoop>(loop)] {
            if (const auto current = weakLoop.lock()) link->addToRunLoop(current);
          });
          loop->wakeUp();
        }
      }
    } else if (!cvDisplayLink) {
      if (auto link = services_.displayLinks->makeCvDisplayLink()) {
        if (const auto screen = window->screen()) link->setCurrentDisplay(screen->id);
        if (link->setOutputCallback(&Ps5PlayerWindowController::cvOutputCallback, this) ==
            platform::kCvReturnSuccess) {
          cvDisplayLink = link;
          {
            std::lock_guard lock(displayLinkLock);
            displayLinkActiveFlag = true;
            displayLinkTickPending = false;
          }
          if (visible) link->start();
        }
      }
    }
  }

  if (!wakeSource) startWakeSocket();

  if (!watchdogTimer) {
    const std::weak_ptr<Ps5PlayerWindowController> weakSelf = weak_from_this();
    watchdogTimer = std::make_unique<platform::RepeatingTimer>(*renderQueue_, kWatchdogFirstDelay,
                                                               kWatchdogInterval, [weakSelf] {
                                                                 if (const auto self = weakSelf.lock())
                                                                   self->watchdogTick();
                                                               });
  }
}

void Ps5PlayerWindowController::startWakeSocket() {
  const std::optional<std::string> path = video_region::videoWakeSocketPath();
  if (!path) return;
  const int fd = video_region::openWakeReceiver(*path);
  if (fd < 0) return;

  wakeRxFd_.store(fd);
  const std::weak_ptr<Ps5PlayerWindowController> weakSelf = weak_from_this();
  wakeSource = std::make_unique<platform::ReadSource>(
      fd, *renderQueue_,
      [weakSelf] {
        if (const auto self = weakSelf.lock()) self->handleWakeReadable();
      },
      [fd] { ::close(fd); });
  wakeSource->resume();
}

void Ps5PlayerWindowController::stopRenderLoop() {
  CORVEL_ASSERT_MAIN_THREAD();
  {
    std::lock_guard lock(displayLinkLock);
    displayLinkActiveFlag = false;
    displayLinkTickPending = false;
  }
  if (caDisplayLink) {
    auto link = std::move(caDisplayLink);
    displayLinkThread->stop([link] { link->invalidate(); });
  } else {
    displayLinkThread->stop(nullptr);
  }
  if (cvDisplayLink) {
    if (cvDisplayLink->isRunning()) cvDisplayLink->stop();
    cvDisplayLink.reset();
  }
  if (latencyActivity) {
    services_.activities->endActivity(latencyActivity);
    latencyActivity.reset();
  }
  if (watchdogTimer) {
    watchdogTimer->stop();
    watchdogTimer.reset();
  }
  if (wakeSource) {
    wakeSource->cancel();
    wakeSource.reset();
    wakeRxFd_.store(-1);
  } else if (const int fd = wakeRxFd_.exchange(-1); fd >= 0) {
    ::close(fd);
  }
  if (const std::optional<std::string> path = video_region::videoWakeSocketPath())
    video_region::removeWakeSocket(*path);
  if (metalStageView) metalStageView->setWindowVisible(false);
  renderQueue_->sync([this] {
    if (renderStage_) renderStage_->resetStage(videoShm);
    renderStage_.reset();
    forgetLastFrame();
  });
}

// ---------------------------------------------------------------------------------------------
// Display links

void Ps5PlayerWindowController::setDisplayLinkRunning(bool visible) {
  CORVEL_ASSERT_MAIN_THREAD();
  if (services_.osVersion.major >= 14 && caDisplayLink) {
    const auto loop = displayLinkThread->cfRunLoop();
    if (!loop) return;
    const std::weak_ptr<Ps5PlayerWindowController> weakSelf = weak_from_this();
    loop->perform([weakSelf, link = caDisplayLink, visible] {
      const bool wasPaused = link->isPaused();
      link->setPaused(!visible);
      if (wasPaused && visible) {
        if (const auto self = weakSelf.lock()) self->requestForcedTick();
      }
    });
    loop->wakeUp();
  } else if (cvDisplayLink) {
    if (visible && !cvDisplayLink->isRunning()) {
      cvDisplayLink->start();
      requestForcedTick();
    } else if (!visible && cvDisplayLink->isRunning()) {
      cvDisplayLink->stop();
    }
  }
}

void Ps5PlayerWindowController::retargetDisplayLink() {
  CORVEL_ASSERT_MAIN_THREAD();
  if (services_.osVersion.major >= 14 && caDisplayLink) {
    if (const auto loop = displayLinkThread->cfRunLoop()) {
      loop->perform([weakLink = std::weak_ptr<platform::DisplayLink>(caDisplayLink)] {
        if (const auto link = weakLink.lock()) link->setPreferredFrameRateRange({60, 60, 60});
      });
      loop->wakeUp();
    }
  }
  if (cvDisplayLink && window) {
    if (const auto screen = window->screen()) cvDisplayLink->setCurrentDisplay(screen->id);
  }
}

void Ps5PlayerWindowController::handleCaDisplayLinkTick(platform::DisplayLink& sender) {
  double rate = 60;
  if (services_.osVersion.major >= 14 && sender.duration() > 0.001) rate = 1 / sender.duration();
  requestDisplayLinkTick(rate);
}

int Ps5PlayerWindowController::cvOutputCallback(platform::CvDisplayLink& link, void* context) {
  if (!context) return platform::kCvReturnSuccess;
  const double period = link.actualOutputVideoRefreshPeriod();
  const double rate = period > 0.001 ? 1 / period : 60;
  static_cast<Ps5PlayerWindowController*>(context)->requestDisplayLinkTick(rate);
  return platform::kCvReturnSuccess;
}

void Ps5PlayerWindowController::requestDisplayLinkTick(double rate) {
  {
    std::lock_guard lock(displayLinkLock);
    if (!displayLinkActiveFlag || displayLinkTickPending) return;
    displayLinkTickPending = true;
  }
  onRenderQueue([rate](Ps5PlayerWindowController& self) { self.performDisplayLinkTick(rate); });
}

void Ps5PlayerWindowController::performDisplayLinkTick(double rate) {
  {
    std::lock_guard lock(displayLinkLock);
    displayLinkTickPending = false;
    if (!displayLinkActiveFlag) return;
  }
  displayLinkTicksPerformed_.fetch_add(1);
  // On a fast screen a new frame waits for 11.5 ms after the last commit, unless the writer is
  // three or more frames ahead.
  if (rate > kPacingRateThreshold && renderLiveFlag && lastRenderCommitTime > 0 &&
      mediaNow() - lastRenderCommitTime < kPacingInterval) {
    const std::uint64_t ahead = videoShm->readStatus().publishSeq - lastRenderedSeq;
    if (ahead == 1 || ahead == 2) return;
  }
  renderTick(/*force=*/false, /*ordered=*/true);
}

// ---------------------------------------------------------------------------------------------
// Wake socket, watchdog and forced ticks

void Ps5PlayerWindowController::requestForcedTick() {
  onRenderQueue([](Ps5PlayerWindowController& self) { self.renderTick(/*force=*/true, /*ordered=*/false); });
}

void Ps5PlayerWindowController::handleWakeReadable() {
  video_region::drainWakes(wakeRxFd_.load());
  bool active;
  {
    std::lock_guard lock(displayLinkLock);
    active = displayLinkActiveFlag;
  }
  if (!active || !renderLiveFlag) renderTick(/*force=*/false, /*ordered=*/false);
}

void Ps5PlayerWindowController::watchdogTick() {
  bool active;
  {
    std::lock_guard lock(displayLinkLock);
    active = displayLinkActiveFlag;
  }
  if (active && renderLiveFlag) {
    const video_region::VideoRegionStatus status = videoShm->readStatus();
    if (status.sourceMode != 0 && status.publishSeq != 0) {
      statisticsRefresh(mediaNow(), status.sourceMode);
      return;
    }
  }
  renderTick(/*force=*/false, /*ordered=*/false);
}

// ---------------------------------------------------------------------------------------------
// Ticks and bookkeeping (render queue)

void Ps5PlayerWindowController::resetRenderState() {
  lastRenderedSeq = 0;
  lastSourceMode = 0;
  lastPresentedWidth = 0;
  lastPresentedHeight = 0;
  renderLiveFlag = false;
  framesInWindow = 0;
  measuredFps = 0;
  fpsWindowStart = mediaNow();
  lastStatsPushAt = 0;
  lastPushedFps = -1;
}

void Ps5PlayerWindowController::clearStatsThrottle() {
  lastStatsPushAt = 0;
  lastPushedFps = -1;
}

void Ps5PlayerWindowController::resendStatsAfterReload(std::int64_t width, std::int64_t height) {
  lastStatsPushAt = mediaNow();
  onMain(forWindowOf(renderStage_, [width, height, fps = measuredFps,
                                    mode = lastSourceMode](Ps5PlayerWindowController& self) {
    self.pushStatsToPage(width, height, fps, mode);
  }));
}

void Ps5PlayerWindowController::renderTick(bool force, bool ordered) {
  const std::shared_ptr<MetalVideoStageView> stage = renderStage_;
  if (!stage) return;
  const video_region::VideoRegionStatus status = videoShm->readStatus();
  if (status.sourceMode == 0 || status.publishSeq == 0) {
    goIdle();
    return;
  }
  const double now = mediaNow();
  if (!force && status.publishSeq == lastRenderedSeq) {
    if (renderLiveFlag) statisticsRefresh(now, status.sourceMode);
    return;
  }
  std::optional<video_region::PinnedVideoFrame> pinned =
      videoShm->pinLatestFrame(lastRenderedSeq, force, ordered);
  if (!pinned) return;
  // The record stays readable once the stage has ended the pin.
  const video_region::AcquiredVideoFrame frame = **pinned;
  const std::uint64_t previousSeq = lastRenderedSeq;
  const std::int64_t previousWidth = lastPresentedWidth;
  const std::int64_t previousHeight = lastPresentedHeight;
  const std::uint32_t previousMode = lastSourceMode;
  if (!stage->drawFrame(std::move(*pinned), videoShm)) return;

  lastRenderCommitTime = now;
  const bool changed =
      frame.width != previousWidth || frame.height != previousHeight || frame.sourceMode != previousMode;
  const bool wasLive = renderLiveFlag;
  if (!wasLive) {
    renderLiveFlag = true;
    fpsWindowStart = now;
    framesInWindow = 0;
  }
  lastRenderedSeq = frame.seq;
  lastSourceMode = frame.sourceMode;
  lastPresentedWidth = frame.width;
  lastPresentedHeight = frame.height;
  // The first frame of a live picture opens the rate window; counting it as well would make a
  // steady 60 read 61 for the first second. A forced redraw of the same frame is not counted.
  if (wasLive && frame.seq != previousSeq) ++framesInWindow;
  const double elapsed = now - fpsWindowStart;
  if (elapsed >= kRateWindow) {
    measuredFps = nearest(double(framesInWindow) / std::max(elapsed, 0.25));
    framesInWindow = 0;
    fpsWindowStart = now;
  }

  if (!wasLive || changed || (now - lastStatsPushAt >= kStatsInterval && measuredFps != lastPushedFps)) {
    lastStatsPushAt = now;
    lastPushedFps = measuredFps;
    onMain(forWindowOf(stage, [becameLive = !wasLive, changed, width = frame.width, height = frame.height,
                               fps = measuredFps, mode = frame.sourceMode](Ps5PlayerWindowController& self) {
      self.showLiveStats(becameLive, changed, width, height, fps, mode);
    }));
  }
}

void Ps5PlayerWindowController::forgetLastFrame() {
  renderLiveFlag = false;
  lastRenderedSeq = 0;
  lastRenderCommitTime = 0;
  lastSourceMode = 0;
  lastPresentedWidth = 0;
  lastPresentedHeight = 0;
}

void Ps5PlayerWindowController::goIdle() {
  if (!renderLiveFlag) return;
  forgetLastFrame();
  framesInWindow = 0;
  measuredFps = 0;
  lastPushedFps = -1;
  if (renderStage_) renderStage_->resetStage(videoShm);
  onMain(forWindowOf(renderStage_, [](Ps5PlayerWindowController& self) { self.showIdleState(); }));
}

void Ps5PlayerWindowController::statisticsRefresh(double now, std::uint32_t mode) {
  if (now - lastStatsPushAt < kStatsInterval) return;
  if (now - fpsWindowStart >= kStalledRateWindow) {
    measuredFps = framesInWindow;
    framesInWindow = 0;
    fpsWindowStart = now;
  }
  if (measuredFps == lastPushedFps) return;
  lastStatsPushAt = now;
  lastPushedFps = measuredFps;
  onMain(forWindowOf(renderStage_, [width = lastPresentedWidth, height = lastPresentedHeight,
                                    fps = measuredFps, mode](Ps5PlayerWindowController& self) {
    self.pushStatsToPage(width, height, fps, mode);
  }));
}

// ---------------------------------------------------------------------------------------------
// Hand-offs (main thread)

void Ps5PlayerWindowController::showLiveStats(bool becameLive, bool changed, std::int64_t width,
                                              std::int64_t height, std::int64_t fps, std::uint32_t mode) {
  if (becameLive && metalStageView) {
    isShowingLiveMetal = true;
    metalStageView->setHidden(false);
  }
  if (becameLive || changed) {
    layoutContent();
    reportBounds();
  }
  evaluate(nativeVideoStatsScript(true, width, height, fps, mode));
}

void Ps5PlayerWindowController::showIdleState() {
  isShowingLiveMetal = false;
  if (metalStageView) metalStageView->setHidden(true);
  evaluate(nativeVideoStatsScript(false, 0, 0, 0, 0));
  layoutContent();
  reportBounds();
}

void Ps5PlayerWindowController::pushStatsToPage(std::int64_t width, std::int64_t height, std::int64_t fps,
                                                std::uint32_t mode) {
  evaluate(nativeVideoStatsScript(true, width, height, fps, mode));
}

}  // namespace player
