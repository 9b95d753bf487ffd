#pragma once
// The console player's render loop: the display link, the wake socket and the watchdog each run
// ticks on the render queue; a tick pins the newest frame of the video region, hands it to the
// stage, counts it and reports live or idle changes and statistics to the main thread.
//
// Every hand-off between the render queue and the main thread is named here. The main thread
// reaches the render queue through the operations below that say so (forced redraws, the
// statistics throttle, a page reload); the render queue reaches the main thread through
// RenderLoopReports alone, each run on the main queue for the stage its frame was drawn on, and
// dropped once that stage is no longer the attached one (its window closed meanwhile).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "CorvelMacNative/daemon/player/display_link_run_loop_thread.h"
#include "CorvelMacNative/daemon/player/metal_video_stage_view.h"
#include "CorvelMacNative/platform/api/backend_roles.h"
#include "CorvelMacNative/platform/api/gpu/gpu.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/runloop/read_source.h"
#include "CorvelMacNative/platform/api/runloop/repeating_timer.h"
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"
#include "CorvelMacNative/platform/api/system/process_activity.h"
#include "CorvelMacNative/platform/api/windows/display_link.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "common/video_region/region.h"

namespace player {

// What the player reaches outside itself; tests hand in their own.
struct PlayerServices {
  platform::Clock* clock = &platform::realClock();  // the render queue's and the media clock
  platform::GpuSystem* gpu = &platform::GpuSystem::shared();
  platform::DisplayLinks* displayLinks = &platform::DisplayLinks::shared();
  platform::ProcessActivities* activities = &platform::ProcessActivities::shared();
  // 14 and later: the window's display link on its own thread; 13: a CVDisplayLink.
  platform::OsVersion osVersion = platform::systemVersion();
};

inline constexpr char kPlayerActivityReason[] = "Tessavane 60 FPS PS5 Remote Play Metal Presentation";
inline constexpr std::uint64_t kPlayerActivityOptions = 0x1FF00FFFFFFull;

// The picture a tick presented, as the page's statistics line shows it.
struct PresentedVideo {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t fps = 0;
  std::uint32_t mode = 0;  // the region's source mode
};

// Render queue -> main thread.
struct RenderLoopReports {
  // A frame was drawn and the page should hear of it: `becameLive` for the first frame of a live
  // picture, `changed` when its size or source changed since the last one.
  std::function<void(bool becameLive, bool changed, const PresentedVideo&)> live;
  // The region went idle: the picture is gone.
  std::function<void()> idle;
  // New statistics for an unchanged live picture.
  std::function<void(const PresentedVideo&)> stats;
};

class PlayerRenderLoop final : public std::enable_shared_from_this<PlayerRenderLoop> {
 public:
  PlayerRenderLoop(platform::MainQueue& mainQueue, PlayerServices services,
                   std::shared_ptr<video_region::CorvelVideoShmRegion> region);
  ~PlayerRenderLoop();
  PlayerRenderLoop(const PlayerRenderLoop&) = delete;
  PlayerRenderLoop& operator=(const PlayerRenderLoop&) = delete;

  // --- main thread ---
  // The stage the loop draws on from now on (nothing: none) and where its reports go; the
  // render state starts afresh.
  void attach(std::shared_ptr<MetalVideoStageView> stage, RenderLoopReports reports);
  // Starts what is not running yet: the latency activity, the window's display link (paused
  // unless `visible`), the wake socket and the watchdog.
  void start(platform::Window& window, bool visible);
  // Stops all of it, removes the wake socket, clears the stage and lets it go.
  void stop();
  // Runs or pauses the display link as the window is seen or not; running again redraws.
  void setDisplayLinkRunning(bool visible);
  // The window moved to another screen: the display link follows it.
  void retargetDisplayLink(platform::Window& window);
  // The next statistics go to the page whatever they are (the page was loaded again).
  void clearStatsThrottle();
  // The page reloaded while live: it hears the picture's size again at once.
  void resendStatsAfterReload(std::int64_t width, std::int64_t height);

  // --- any thread ---
  // Redraws the current frame (not counted as a new one).
  void requestForcedTick();

  // --- for tests and diagnostics ---
  platform::SerialQueue& renderQueue() const { return *renderQueue_; }
  DisplayLinkRunLoopThread& displayLinkThread() const { return *displayLinkThread_; }
  // Display-link ticks that reached the render queue.
  std::uint64_t displayLinkTicksPerformed() const { return displayLinkTicksPerformed_.load(); }
  int wakeRxFd() const { return wakeRxFd_.load(); }

 private:
  // Display-link thread.
  void handleCaDisplayLinkTick(platform::DisplayLink& sender);
  static int cvOutputCallback(platform::CvDisplayLink& link, void* context);
  void requestDisplayLinkTick(double rate);
  void setDisplayLinkActive(bool active);
  bool displayLinkActive() const;

  // Render queue.
  void startWakeSocket();
  void performDisplayLinkTick(double rate);
  void handleWakeReadable();
  void watchdogTick();
  void resetRenderState();
  void renderTick(bool force, bool ordered);
  void statisticsRefresh(double now, std::uint32_t mode);
  // Drops the live state and what is known of the last frame drawn.
  void forgetLastFrame();
  void goIdle();
  double mediaNow() const;

  // The hand-offs: render queue work holding only a weak reference to the loop, and a report for
  // the main thread about the picture on `stage`.
  void onRenderQueue(std::function<void(PlayerRenderLoop&)> work);
  void report(const std::shared_ptr<MetalVideoStageView>& stage,
              std::function<void(RenderLoopReports&)> call);

  platform::MainQueue& mainQueue_;
  const PlayerServices services_;
  const std::shared_ptr<video_region::CorvelVideoShmRegion> region_;
  const std::shared_ptr<DisplayLinkRunLoopThread> displayLinkThread_;
  std::unique_ptr<platform::SerialQueue> renderQueue_;

  // Main thread.
  std::shared_ptr<MetalVideoStageView> attachedStage_;
  RenderLoopReports reports_;
  std::atomic<int> wakeRxFd_{-1};  // read by the wake handler on the render queue
  std::unique_ptr<platform::ReadSource> wakeSource_;
  std::unique_ptr<platform::RepeatingTimer> watchdogTimer_;
  std::shared_ptr<platform::DisplayLink> caDisplayLink_;
  std::shared_ptr<platform::CvDisplayLink> cvDisplayLink_;
  std::shared_ptr<platform::ActivityToken> latencyActivity_;

  // Guards the two flags below only; never held across a dispatch or a region or stage call.
  mutable std::mutex displayLinkLock_;
  bool displayLinkTickPending_ = false;
  bool displayLinkActive_ = false;

  // Render queue only.
  std::shared_ptr<MetalVideoStageView> renderStage_;  // the stage while the loop may draw on it
  std::uint64_t lastRenderedSeq_ = 0;
  double lastRenderCommitTime_ = 0;
  std::uint32_t lastSourceMode_ = 0;
  std::int64_t lastPresentedWidth_ = 0;
  std::int64_t lastPresentedHeight_ = 0;
  bool renderLive_ = false;
  std::int64_t framesInWindow_ = 0;
  double fpsWindowStart_ = 0;
  std::int64_t measuredFps_ = 0;
  double lastStatsPushAt_ = 0;
  std::int64_t lastPushedFps_ = -1;
  std::atomic<std::uint64_t> displayLinkTicksPerformed_{0};
};

}  // namespace player
