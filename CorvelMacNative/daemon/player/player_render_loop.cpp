/*
 * Turns display-link ticks, wake-socket messages and a watchdog timer into drawn frames, with the
 * drawing serialized on one render queue. The sources lead to renderTick, unless pacing or a live
 * display link makes the tick needless; it compares the region's publish sequence with the last
 * one drawn, pins the newest frame, has the stage draw it and updates the rate counters. What the
 * page should hear goes back through report to the main queue. Ticks draw nothing until attach has
 * handed over a stage. stop ends the sources first and clears the stage last, in a synchronous
 * block on the render queue.
 */
#include "CorvelMacNative/daemon/player/player_render_loop.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "CorvelMacNative/platform/api/runloop/main_thread.h"
#include "common/video_region/wake.h"

namespace player {

using namespace std::chrono_literals;

namespace {

constexpr double kPacingRateThreshold = 90;  // screens above this rate are paced
// On a 120 Hz screen ticks come 8.3 ms apart: the one 8.3 ms after a commit is held back and the
// next, at 16.7 ms, draws, which gives about 60 commits a second.
constexpr double kPacingInterval = 0.0115;   // seconds between commits on a fast screen
constexpr double kRateWindow = 1.0;          // seconds per frame-rate window
// Longer than kRateWindow, so that a frame drawn just after the second is up can still close the
// window with a proper average.
constexpr double kStalledRateWindow = 1.2;   // a window this long without closing counts raw
constexpr double kStatsInterval = 1.0;       // at most one unchanged-state push per second
constexpr auto kWatchdogFirstDelay = 80ms;
constexpr auto kWatchdogInterval = 500ms;

// The integer nearest to `value`, halves away from zero.
std::int64_t nearest(double value) { return std::int64_t(std::llround(value)); }

}  // namespace

PlayerRenderLoop::PlayerRenderLoop(platform::MainQueue& mainQueue, PlayerServices services,
                                   std::shared_ptr<video_region::CorvelVideoShmRegion> region)
    : mainQueue_(mainQueue),
      services_(services),
      region_(std::move(region)),
      displayLinkThread_(std::make_shared<DisplayLinkRunLoopThread>()),
      renderQueue_(std::make_unique<platform::SerialQueue>("ps5.metal.render", *services.clock)) {
  fpsWindowStart_ = mediaNow();
}

PlayerRenderLoop::~PlayerRenderLoop() {
  // The last reference may go on the render queue itself (a queued block holding the loop for
  // its run): the queue is then ended from another thread once that block returns.
  if (renderQueue_->isCurrent()) std::thread([queue = std::move(renderQueue_)] {}).detach();
}

double PlayerRenderLoop::mediaNow() const {
  return std::chrono::duration<double>(services_.clock->now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------
// The hand-offs

void PlayerRenderLoop::onRenderQueue(std::function<void(PlayerRenderLoop&)> work) {
  // weak_from_this is empty until a shared_ptr owns the loop, so work queued from the constructor
  // would be dropped silently.
  renderQueue_->async([weakSelf = weak_from_this(), work = std::move(work)] {
    if (const auto self = weakSelf.lock()) work(*self);
  });
}

// Each window has its own stage, so a report still queued when its window closes finds another
// stage attached, or none, and is dropped. Otherwise one queued while the loop drains for a close
// would run after an immediate reopen, on a window whose picture it knows nothing of.
void PlayerRenderLoop::report(const std::shared_ptr<MetalVideoStageView>& stage,
                              std::function<void(RenderLoopReports&)> call) {
  mainQueue_.async([weakSelf = weak_from_this(), stage = std::weak_ptr<MetalVideoStageView>(stage),
                    call = std::move(call)] {
    const auto self = weakSelf.lock();
    const std::shared_ptr<MetalVideoStageView> drawnOn = stage.lock();
    // attachedStage_ and reports_ are read here on the main queue, where attach and stop change
    // them, so they need no lock. A report made with no stage fails the drawnOn test and is
    // dropped.
    if (self && drawnOn && drawnOn == self->attachedStage_) call(self->reports_);
  });
}

void PlayerRenderLoop::requestForcedTick() {
  onRenderQueue([](PlayerRenderLoop& self) { self.renderTick(/*force=*/true, /*ordered=*/false); });
}

void PlayerRenderLoop::clearStatsThrottle() {
  onRenderQueue([](PlayerRenderLoop& self) {
    // Zero makes the last push look long past and -1 matches no measured rate, so both throttle
    // conditions open; the push itself waits for a later tick.
    self.lastStatsPushAt_ = 0;
    self.lastPushedFps_ = -1;
  });
}

void PlayerRenderLoop::resendStatsAfterReload(std::int64_t width, std::int64_t height) {
  onRenderQueue([width, height](PlayerRenderLoop& self) {
    // The report below skips the throttle, but stamping the time makes the next rate-only push
    // wait a full second.
    self.lastStatsPushAt_ = self.mediaNow();
    self.report(self.renderStage_,
                [video = PresentedVideo{width, height, self.measuredFps_, self.lastSourceMode_}](
                    RenderLoopReports& reports) {
                  if (reports.stats) reports.stats(video);
                });
  });
}

// ---------------------------------------------------------------------------------------------
// Starting and stopping (main thread)

void PlayerRenderLoop::attach(std::shared_ptr<MetalVideoStageView> stage, RenderLoopReports reports) {
  CORVEL_ASSERT_MAIN_THREAD();
  attachedStage_ = stage;
  reports_ = std::move(reports);
  // Waiting here means that once attach returns no earlier block is still drawing on the old
  // stage, and later ticks see the new stage with cleared counters.
  renderQueue_->sync([this, stage = std::move(stage)] {
    renderStage_ = stage;
    resetRenderState();
  });
}

void PlayerRenderLoop::setDisplayLinkActive(bool active) {
  std::lock_guard lock(displayLinkLock_);
  displayLinkActive_ = active;
  // Cleared on either switch, so the first request after a restart is queued even if an older tick
  // has not run yet.
  displayLinkTickPending_ = false;
}

bool PlayerRenderLoop::displayLinkActive() const {
  std::lock_guard lock(displayLinkLock_);
  return displayLinkActive_;
}

void PlayerRenderLoop::start(platform::Window& window, bool visible) {
  CORVEL_ASSERT_MAIN_THREAD();
  if (!latencyActivity_)
    latencyActivity_ = services_.activities->beginActivity(kPlayerActivityOptions, kPlayerActivityReason);

  if (services_.osVersion.major >= 14) {
    if (!caDisplayLink_) {
      displayLinkThread_->start();
      const std::weak_ptr<PlayerRenderLoop> weakSelf = weak_from_this();
      auto link =
          services_.displayLinks->makeWindowDisplayLink(window, [weakSelf](platform::DisplayLink& sender) {
            if (const auto self = weakSelf.lock()) self->handleCaDisplayLinkTick(sender);
          });
      link->setPreferredFrameRateRange({60, 60, 60});
      link->setPaused(!visible);
      caDisplayLink_ = link;
      // Set before the link joins its run loop, because requestDisplayLinkTick drops ticks while
      // the flag is off.
      setDisplayLinkActive(true);
      if (const auto loop = displayLinkThread_->cfRunLoop()) {
        // The link is added on the thread that runs the loop. The block holds the loop weakly
        // because the loop stores the block, and wakeUp makes a sleeping loop run it now.
        loop->perform([link, weakLoop = std::weak_ptr<platform::RunLoop>(loop)] {
          if (const auto current = weakLoop.lock()) link->addToRunLoop(current);
        });
        loop->wakeUp();
      }
    }
  } else if (!cvDisplayLink_) {
    if (auto link = services_.displayLinks->makeCvDisplayLink()) {
      if (const auto screen = window.screen()) link->setCurrentDisplay(screen->id);
      // The link counts as active only once its callback is registered; if that fails, wakes and
      // the watchdog do the drawing. The callback gets a plain pointer, not a weak reference, so
      // the link must be stopped before the loop is destroyed.
      if (link->setOutputCallback(&PlayerRenderLoop::cvOutputCallback, this) == platform::kCvReturnSuccess) {
        cvDisplayLink_ = link;
        setDisplayLinkActive(true);
        if (visible) link->start();
      }
    }
  }

  if (!wakeSource_) startWakeSocket();

  if (!watchdogTimer_) {
    const std::weak_ptr<PlayerRenderLoop> weakSelf = weak_from_this();
    watchdogTimer_ = std::make_unique<platform::RepeatingTimer>(*renderQueue_, kWatchdogFirstDelay,
                                                                kWatchdogInterval, [weakSelf] {
                                                                  if (const auto self = weakSelf.lock())
                                                                    self->watchdogTick();
                                                                });
  }
}

void PlayerRenderLoop::startWakeSocket() {
  const std::optional<std::string> path = video_region::videoWakeSocketPath();
  // Without a path or a receiver the loop goes on without wakes, and the other two sources still
  // tick.
  if (!path) return;
  const int fd = video_region::openWakeReceiver(*path);
  if (fd < 0) return;

  // Stored before the source is resumed, since the read handler drains the descriptor it finds
  // here.
  wakeRxFd_.store(fd);
  const std::weak_ptr<PlayerRenderLoop> weakSelf = weak_from_this();
  // The source takes over closing the descriptor through its last handler, which is why stop only
  // cancels it and closes the descriptor itself only when there is no source.
  wakeSource_ = std::make_unique<platform::ReadSource>(
      fd, *renderQueue_,
      [weakSelf] {
        if (const auto self = weakSelf.lock()) self->handleWakeReadable();
      },
      [fd] { ::close(fd); });
  wakeSource_->resume();
}

void PlayerRenderLoop::stop() {
  CORVEL_ASSERT_MAIN_THREAD();
  // Comes first, so display-link ticks already queued, or arriving during the teardown, return
  // without drawing.
  setDisplayLinkActive(false);
  if (caDisplayLink_) {
    auto link = std::move(caDisplayLink_);
    displayLinkThread_->stop([link] { link->invalidate(); });
  } else {
    displayLinkThread_->stop(nullptr);
  }
  if (cvDisplayLink_) {
    if (cvDisplayLink_->isRunning()) cvDisplayLink_->stop();
    cvDisplayLink_.reset();
  }
  if (latencyActivity_) {
    services_.activities->endActivity(latencyActivity_);
    latencyActivity_.reset();
  }
  if (watchdogTimer_) {
    watchdogTimer_->stop();
    watchdogTimer_.reset();
  }
  if (wakeSource_) {
    wakeSource_->cancel();
    wakeSource_.reset();
    wakeRxFd_.store(-1);
  } else if (const int fd = wakeRxFd_.exchange(-1); fd >= 0) {
    ::close(fd);
  }
  if (const std::optional<std::string> path = video_region::videoWakeSocketPath())
    video_region::removeWakeSocket(*path);
  if (attachedStage_) attachedStage_->setWindowVisible(false);
  // From here on reports still waiting on the main queue find no attached stage and are dropped.
  attachedStage_.reset();
  // Blocks queued earlier finish before this one, so no tick is using the stage while its textures
  // and pins go. Ticks that run later find renderStage_ empty and return.
  renderQueue_->sync([this] {
    if (renderStage_) renderStage_->resetStage(region_);
    renderStage_.reset();
    forgetLastFrame();
  });
}

// ---------------------------------------------------------------------------------------------
// Display links

void PlayerRenderLoop::setDisplayLinkRunning(bool visible) {
  CORVEL_ASSERT_MAIN_THREAD();
  if (services_.osVersion.major >= 14 && caDisplayLink_) {
    const auto loop = displayLinkThread_->cfRunLoop();
    if (!loop) return;
    const std::weak_ptr<PlayerRenderLoop> weakSelf = weak_from_this();
    loop->perform([weakSelf, link = caDisplayLink_, visible] {
      // The old state is read on the link's own run loop, so only a real change from paused to
      // running forces a redraw. It has to be forced because the sequence may not have moved while
      // the window was hidden.
      const bool wasPaused = link->isPaused();
      link->setPaused(!visible);
      if (wasPaused && visible) {
        if (const auto self = weakSelf.lock()) self->requestForcedTick();
      }
    });
    loop->wakeUp();
  } else if (cvDisplayLink_) {
    if (visible && !cvDisplayLink_->isRunning()) {
      cvDisplayLink_->start();
      requestForcedTick();
    } else if (!visible && cvDisplayLink_->isRunning()) {
      cvDisplayLink_->stop();
    }
  }
}

void PlayerRenderLoop::retargetDisplayLink(platform::Window& window) {
  CORVEL_ASSERT_MAIN_THREAD();
  if (services_.osVersion.major >= 14 && caDisplayLink_) {
    if (const auto loop = displayLinkThread_->cfRunLoop()) {
      // The weak reference keeps a block still waiting in the run loop from prolonging the life of
      // a link that stop has let go.
      loop->perform([weakLink = std::weak_ptr<platform::DisplayLink>(caDisplayLink_)] {
        if (const auto link = weakLink.lock()) link->setPreferredFrameRateRange({60, 60, 60});
      });
      loop->wakeUp();
    }
  }
  if (cvDisplayLink_) {
    if (const auto screen = window.screen()) cvDisplayLink_->setCurrentDisplay(screen->id);
  }
}

void PlayerRenderLoop::handleCaDisplayLinkTick(platform::DisplayLink& sender) {
  double rate = 60;
  // A duration of a millisecond or less, zero included, keeps the default of 60, which is never
  // paced; 8.33 ms gives 120, which is.
  if (services_.osVersion.major >= 14 && sender.duration() > 0.001) rate = 1 / sender.duration();
  requestDisplayLinkTick(rate);
}

int PlayerRenderLoop::cvOutputCallback(platform::CvDisplayLink& link, void* context) {
  if (!context) return platform::kCvReturnSuccess;
  const double period = link.actualOutputVideoRefreshPeriod();
  const double rate = period > 0.001 ? 1 / period : 60;
  static_cast<PlayerRenderLoop*>(context)->requestDisplayLinkTick(rate);
  return platform::kCvReturnSuccess;
}

void PlayerRenderLoop::requestDisplayLinkTick(double rate) {
  {
    std::lock_guard lock(displayLinkLock_);
    // At most one tick waits on the render queue, so slow drawing does not build up a backlog.
    if (!displayLinkActive_ || displayLinkTickPending_) return;
    displayLinkTickPending_ = true;
  }
  onRenderQueue([rate](PlayerRenderLoop& self) { self.performDisplayLinkTick(rate); });
}

void PlayerRenderLoop::performDisplayLinkTick(double rate) {
  {
    std::lock_guard lock(displayLinkLock_);
    // Cleared before drawing, so a tick that arrives during the draw can queue the next one. The
    // active flag is checked again because the link may have been stopped since the request.
    displayLinkTickPending_ = false;
    if (!displayLinkActive_) return;
  }
  displayLinkTicksPerformed_.fetch_add(1);
  // On a fast screen a new frame waits for 11.5 ms after the last commit, unless the writer is
  // three or more frames ahead.
  if (rate > kPacingRateThreshold && renderLive_ && lastRenderCommitTime_ > 0 &&
      mediaNow() - lastRenderCommitTime_ < kPacingInterval) {
    // With nothing new (0) the tick goes on, so renderTick can refresh the statistics. A sequence
    // that went backwards wraps to a huge unsigned value and is not held back either.
    const std::uint64_t ahead = region_->readStatus().publishSeq - lastRenderedSeq_;
    if (ahead == 1 || ahead == 2) return;
  }
  renderTick(/*force=*/false, /*ordered=*/true);
}

// ---------------------------------------------------------------------------------------------
// Wake socket and watchdog (render queue)

void PlayerRenderLoop::handleWakeReadable() {
  // Emptied even when no tick follows, because a descriptor with data left in it would fire the
  // source again.
  video_region::drainWakes(wakeRxFd_.load());
  // While a live picture has a running link, the link sets the timing. Otherwise the wake draws at
  // once, so a first frame need not wait for the next tick.
  if (!displayLinkActive() || !renderLive_) renderTick(/*force=*/false, /*ordered=*/false);
}

void PlayerRenderLoop::watchdogTick() {
  // With a live picture and an active link the watchdog only refreshes statistics. Once the region
  // has no source or no published frame it falls through to renderTick, which goes idle.
  if (displayLinkActive() && renderLive_) {
    const video_region::VideoRegionStatus status = region_->readStatus();
    if (status.sourceMode != 0 && status.publishSeq != 0) {
      statisticsRefresh(mediaNow(), status.sourceMode);
      return;
    }
  }
  renderTick(/*force=*/false, /*ordered=*/false);
}

// ---------------------------------------------------------------------------------------------
// Ticks and bookkeeping (render queue)

void PlayerRenderLoop::resetRenderState() {
  lastRenderedSeq_ = 0;
  lastSourceMode_ = 0;
  lastPresentedWidth_ = 0;
  lastPresentedHeight_ = 0;
  // lastRenderCommitTime_ can keep its old value, since pacing looks at it only while the picture
  // is live and the first drawn frame sets it anew.
  renderLive_ = false;
  framesInWindow_ = 0;
  measuredFps_ = 0;
  fpsWindowStart_ = mediaNow();
  lastStatsPushAt_ = 0;
  lastPushedFps_ = -1;
}

void PlayerRenderLoop::renderTick(bool force, bool ordered) {
  const std::shared_ptr<MetalVideoStageView> stage = renderStage_;
  if (!stage) return;
  const video_region::VideoRegionStatus status = region_->readStatus();
  if (status.sourceMode == 0 || status.publishSeq == 0) {
    goIdle();
    return;
  }
  const double now = mediaNow();
  // A forced tick passes this check and redraws the frame already shown.
  if (!force && status.publishSeq == lastRenderedSeq_) {
    if (renderLive_) statisticsRefresh(now, status.sourceMode);
    return;
  }
  std::optional<video_region::PinnedVideoFrame> pinned =
      region_->pinLatestFrame(lastRenderedSeq_, force, ordered);
  if (!pinned) return;
  // The record stays readable once the stage has ended the pin.
  const video_region::AcquiredVideoFrame frame = **pinned;
  const std::uint64_t previousSeq = lastRenderedSeq_;
  const std::int64_t previousWidth = lastPresentedWidth_;
  const std::int64_t previousHeight = lastPresentedHeight_;
  const std::uint32_t previousMode = lastSourceMode_;
  // A frame that was not drawn leaves the state untouched, so its sequence still counts as new and
  // the next tick tries again.
  if (!stage->drawFrame(std::move(*pinned), region_)) return;

  lastRenderCommitTime_ = now;
  const bool changed =
      frame.width != previousWidth || frame.height != previousHeight || frame.sourceMode != previousMode;
  const bool wasLive = renderLive_;
  if (!wasLive) {
    renderLive_ = true;
    fpsWindowStart_ = now;
    framesInWindow_ = 0;
  }
  lastRenderedSeq_ = frame.seq;
  lastSourceMode_ = frame.sourceMode;
  lastPresentedWidth_ = frame.width;
  lastPresentedHeight_ = frame.height;
  // The first frame of a live picture opens the rate window; counting it as well would make a
  // steady 60 read 61 for the first second. A forced redraw of the same frame is not counted.
  if (wasLive && frame.seq != previousSeq) ++framesInWindow_;
  const double elapsed = now - fpsWindowStart_;
  if (elapsed >= kRateWindow) {
    // Dividing by the real length corrects a window that closes late: 30 frames over 1.25 s read
    // as 24.
    measuredFps_ = nearest(double(framesInWindow_) / std::max(elapsed, 0.25));
    framesInWindow_ = 0;
    fpsWindowStart_ = now;
  }

  // A first frame or a change of size or source is reported at once; a new rate alone waits until
  // a second has passed since the last push. The first report of a live picture carries a rate of
  // 0, as no window has closed yet.
  if (!wasLive || changed || (now - lastStatsPushAt_ >= kStatsInterval && measuredFps_ != lastPushedFps_)) {
    lastStatsPushAt_ = now;
    lastPushedFps_ = measuredFps_;
    report(stage, [becameLive = !wasLive, changed,
                   video = PresentedVideo{frame.width, frame.height, measuredFps_, frame.sourceMode}](
                      RenderLoopReports& reports) {
      if (reports.live) reports.live(becameLive, changed, video);
    });
  }
}

void PlayerRenderLoop::forgetLastFrame() {
  renderLive_ = false;
  // Zero stands for nothing drawn, so the next published frame counts as new even if the writer
  // has started its numbering over.
  lastRenderedSeq_ = 0;
  lastRenderCommitTime_ = 0;
  lastSourceMode_ = 0;
  lastPresentedWidth_ = 0;
  lastPresentedHeight_ = 0;
}

void PlayerRenderLoop::goIdle() {
  // Later ticks on an idle region stop here, so the stage is reset and the page told once per live
  // picture.
  if (!renderLive_) return;
  forgetLastFrame();
  framesInWindow_ = 0;
  measuredFps_ = 0;
  lastPushedFps_ = -1;
  if (renderStage_) renderStage_->resetStage(region_);
  report(renderStage_, [](RenderLoopReports& reports) {
    if (reports.idle) reports.idle();
  });
}

void PlayerRenderLoop::statisticsRefresh(double now, std::uint32_t mode) {
  if (now - lastStatsPushAt_ < kStatsInterval) return;
  if (now - fpsWindowStart_ >= kStalledRateWindow) {
    // Reached when no drawn frame closed the window in time. The count is taken undivided: if 30
    // frames came before a stall, this reads 30, and the next window, with no frames, reads 0.
    measuredFps_ = framesInWindow_;
    framesInWindow_ = 0;
    fpsWindowStart_ = now;
  }
  // An unchanged rate leaves the push time alone, so a later change can go out without another
  // wait.
  if (measuredFps_ == lastPushedFps_) return;
  lastStatsPushAt_ = now;
  lastPushedFps_ = measuredFps_;
  // The size is that of the last frame drawn, while the mode comes from the status just read.
  report(renderStage_, [video = PresentedVideo{lastPresentedWidth_, lastPresentedHeight_, measuredFps_,
                                               mode}](RenderLoopReports& reports) {
    if (reports.stats) reports.stats(video);
  });
}

}  // namespace player
