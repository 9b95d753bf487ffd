#pragma once
// `Ps5PlayerWindowController`: the console player window. It shows the frames of the video frame
// region on the Metal stage beneath the HUD page served under "/ps5-player", talks with that page
// over the `corvelPlayer` channel, and reports its video rectangle, popover, suppression, HUD
// inset and visibility through six callbacks. Its render loop (display link, wake socket and
// watchdog driving ticks on the render queue) moves the newest frame to the stage and hands
// statistics back to the main thread.
//
// Main thread only, apart from the operations marked for the render queue or the display link.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvelMacNative/daemon/player/display_link_run_loop_thread.h"
#include "CorvelMacNative/daemon/player/metal_video_stage_view.h"
#include "CorvelMacNative/daemon/player/ps5_player_window.h"
#include "CorvelMacNative/platform/api/backend_roles.h"
#include "CorvelMacNative/platform/api/gpu/gpu.h"
#include "CorvelMacNative/platform/api/runloop/read_source.h"
#include "CorvelMacNative/platform/api/runloop/repeating_timer.h"
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"
#include "CorvelMacNative/platform/api/system/process_activity.h"
#include "CorvelMacNative/platform/api/text/url.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/display_link.h"
#include "CorvelMacNative/platform/api/windows/view.h"
#include "CorvelMacNative/platform/api/windows/web_view.h"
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

inline constexpr char kPlayerWindowTitle[] = "Tessavane • Chơi PS5 trực tiếp";
inline constexpr char kPlayerActivityReason[] = "Tessavane 60 FPS PS5 Remote Play Metal Presentation";
inline constexpr std::uint64_t kPlayerActivityOptions = 0x1FF00FFFFFFull;
inline constexpr double kHudStripHeight = 42;

class Ps5PlayerWindowController final : public platform::WindowDelegate,
                                        public platform::NavigationDelegate,
                                        public std::enable_shared_from_this<Ps5PlayerWindowController> {
 public:
  Ps5PlayerWindowController(platform::Application& application, PlayerServices services = {});
  ~Ps5PlayerWindowController() override;
  Ps5PlayerWindowController(const Ps5PlayerWindowController&) = delete;
  Ps5PlayerWindowController& operator=(const Ps5PlayerWindowController&) = delete;

  // --- operations ---
  void open(const platform::Url& pageAddress);
  std::optional<platform::Rect> bringToFrontAndReportVideoBounds();
  void setSharpness(std::int64_t level);
  void closePlayer(bool suppressEvent);
  std::optional<platform::Rect> videoScreenRect() const;

  // Page channel: one message body posted on `corvelPlayer` by the page's main frame.
  void didReceiveScriptMessage(const platform::ScriptMessage& message);
  void handlePageMessage(const nlohmann::json& body);

  // --- window and page notifications ---
  void windowDidMove(platform::Window&) override;
  void windowDidResize(platform::Window&) override;
  void windowDidChangeScreen(platform::Window&) override;
  void windowDidChangeOcclusionState(platform::Window&) override;
  void windowDidMiniaturize(platform::Window&) override;
  void windowDidDeminiaturize(platform::Window&) override;
  void windowWillEnterFullScreen(platform::Window&) override;
  void windowDidEnterFullScreen(platform::Window&) override;
  void windowWillExitFullScreen(platform::Window&) override;
  void windowDidExitFullScreen(platform::Window&) override;
  void windowWillClose(platform::Window&) override;
  void didFinishNavigation(platform::WebView&) override;

  // --- render loop ---
  void startRenderLoop();
  void stopRenderLoop();
  // Any thread: redraws the current frame (not counted as a new one).
  void requestForcedTick();
  void setDisplayLinkRunning(bool visible);
  void retargetDisplayLink();
  // Render queue.
  void resetRenderState();
  void clearStatsThrottle();
  void resendStatsAfterReload(std::int64_t width, std::int64_t height);
  void renderTick(bool force, bool ordered);
  void handleWakeReadable();
  void watchdogTick();
  void performDisplayLinkTick(double rate);
  // Display-link thread.
  void handleCaDisplayLinkTick(platform::DisplayLink& sender);
  void requestDisplayLinkTick(double rate);

  // --- for tests and diagnostics ---
  platform::SerialQueue& renderQueue() const { return *renderQueue_; }
  // Display-link ticks that reached the render queue.
  std::uint64_t displayLinkTicksPerformed() const { return displayLinkTicksPerformed_.load(); }
  int wakeRxFd() const { return wakeRxFd_.load(); }
  const std::optional<platform::Url>& pageAddress() const { return pageAddress_; }

  // --- fields ---
  std::shared_ptr<Ps5PlayerWindow> window;
  std::shared_ptr<platform::View> containerView;
  std::shared_ptr<MetalVideoStageView> metalStageView;
  std::shared_ptr<platform::WebView> webView;
  const std::shared_ptr<video_region::CorvelVideoShmRegion> videoShm;
  const std::shared_ptr<DisplayLinkRunLoopThread> displayLinkThread;
  bool isShowingLiveMetal = false;
  bool hudExpanded = false;
  bool isTransitioningFullscreen = false;
  std::int64_t currentSharpnessLevel = 1;
  std::function<void(std::optional<platform::Rect>)> onVideoBoundsChanged;
  std::function<void()> onPlayerClosedByUser;
  std::function<void(bool)> onPopoverVisibilityChanged;
  std::function<void(bool)> onPlayerOverlaySuppressedChanged;
  std::function<void(double)> onFullscreenHudTopInsetChanged;
  std::function<void(bool)> onPlayerLiveStateChanged;
  bool suppressCloseEvent = false;

 private:
  void openFirstTime(const platform::Url& pageAddress);
  void loadPage(const platform::Url& pageAddress);
  void layoutContent();
  void reportBounds();
  void updateWindowVisibility();
  void notifyPageFullscreen();
  bool windowIsSeen() const;
  void evaluate(const std::string& script);
  bool isFromPlayerPage(const platform::FrameInfo& frame) const;
  // Key callbacks installed on the window.
  void f11Pressed();
  bool escapePressed();
  bool playerShortcut(const std::string& action);

  // Render loop pieces.
  void startWakeSocket();
  double mediaNow() const;
  void statisticsRefresh(double now, std::uint32_t mode);
  // Drops the live state and what is known of the last frame drawn.
  void forgetLastFrame();
  void goIdle();
  void showLiveStats(bool becameLive, bool changed, std::int64_t width, std::int64_t height, std::int64_t fps,
                     std::uint32_t mode);
  void showIdleState();
  void pushStatsToPage(std::int64_t width, std::int64_t height, std::int64_t fps, std::uint32_t mode);
  // Queue work that holds only a weak reference and does nothing once the controller is gone.
  void onMain(std::function<void(Ps5PlayerWindowController&)> work);
  void onRenderQueue(std::function<void(Ps5PlayerWindowController&)> work);
  static int cvOutputCallback(platform::CvDisplayLink& link, void* context);

  platform::Application& application_;
  const PlayerServices services_;
  std::optional<platform::Url> pageAddress_;
  // The window that is closing: it goes once its close call has returned.
  std::shared_ptr<Ps5PlayerWindow> closedWindow_;
  std::unique_ptr<platform::SerialQueue> renderQueue_;

  // Main thread.
  std::atomic<int> wakeRxFd_{-1};  // read by the wake handler on the render queue
  std::unique_ptr<platform::ReadSource> wakeSource;
  std::unique_ptr<platform::RepeatingTimer> watchdogTimer;
  std::shared_ptr<platform::DisplayLink> caDisplayLink;
  std::shared_ptr<platform::CvDisplayLink> cvDisplayLink;
  std::shared_ptr<platform::ActivityToken> latencyActivity;

  // Guards the two flags below only; never held across a dispatch or a region or stage call.
  mutable std::mutex displayLinkLock;
  bool displayLinkTickPending = false;
  bool displayLinkActiveFlag = false;

  // Render queue only.
  std::shared_ptr<MetalVideoStageView> renderStage_;  // the stage while the loop may draw on it
  std::uint64_t lastRenderedSeq = 0;
  double lastRenderCommitTime = 0;
  std::uint32_t lastSourceMode = 0;
  std::int64_t lastPresentedWidth = 0;
  std::int64_t lastPresentedHeight = 0;
  bool renderLiveFlag = false;
  std::int64_t framesInWindow = 0;
  double fpsWindowStart = 0;
  std::int64_t measuredFps = 0;
  double lastStatsPushAt = 0;
  std::int64_t lastPushedFps = -1;
  std::atomic<std::uint64_t> displayLinkTicksPerformed_{0};
};

// The Studio address with its path replaced by "/ps5-player" (scheme, authority, query and
// fragment kept); nothing when the result is no valid address.
std::optional<platform::Url> playerPageAddress(const platform::Url& studioUrl);

// The platform's script message handler for the player page: it passes messages to the
// controller while that lives and never keeps it alive.
class WeakPlayerScriptProxy final : public platform::ScriptMessageHandler {
 public:
  explicit WeakPlayerScriptProxy(std::weak_ptr<Ps5PlayerWindowController> target)
      : target(std::move(target)) {}
  void didReceiveScriptMessage(const platform::ScriptMessage& message) override;
  std::weak_ptr<Ps5PlayerWindowController> target;
};

}  // namespace player
