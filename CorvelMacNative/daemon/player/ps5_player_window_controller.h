#pragma once
// `Ps5PlayerWindowController`: the console player window. It shows the frames of the video frame
// region on the Metal stage beneath the HUD page served under "/ps5-player", talks with that page
// over the `corvelPlayer` channel, and reports its video rectangle, popover, suppression, HUD
// inset and visibility through six callbacks. Its render loop (player_render_loop.h) moves the
// newest frame to the stage and reports what it drew; the controller turns those reports into
// the stage's visibility, the layout and the page's statistics line.
//
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvelMacNative/daemon/player/metal_video_stage_view.h"
#include "CorvelMacNative/daemon/player/player_render_loop.h"
#include "CorvelMacNative/daemon/player/ps5_player_window.h"
#include "CorvelMacNative/platform/api/text/url.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/view.h"
#include "CorvelMacNative/platform/api/windows/web_view.h"
#include "common/video_region/region.h"

namespace player {

inline constexpr char kPlayerWindowTitle[] = "Tessavane • Chơi PS5 trực tiếp";
inline constexpr double kHudStripHeight = 42;

class Ps5PlayerWindowController final : public platform::WindowDelegate,
                                        public platform::NavigationDelegate,
                                        public std::enable_shared_from_this<Ps5PlayerWindowController> {
 public:
  Ps5PlayerWindowController(platform::Application& application, PlayerServices services = {});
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

  // --- for tests and diagnostics ---
  PlayerRenderLoop& renderLoop() const { return *renderLoop_; }
  const std::optional<platform::Url>& pageAddress() const { return pageAddress_; }

  // --- what the player reports ---
  std::function<void(std::optional<platform::Rect>)> onVideoBoundsChanged;
  std::function<void()> onPlayerClosedByUser;
  std::function<void(bool)> onPopoverVisibilityChanged;
  std::function<void(bool)> onPlayerOverlaySuppressedChanged;
  std::function<void(double)> onFullscreenHudTopInsetChanged;
  std::function<void(bool)> onPlayerLiveStateChanged;

 private:
  friend struct PlayerWindowProbe;  // the tests' view of the fields below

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

  // Starts the render loop for the window (with a stage to draw on).
  void startRenderLoop();
  // The render loop's reports, on the main thread.
  void showLiveStats(bool becameLive, bool changed, const PresentedVideo& video);
  void showIdleState();
  void pushStatsToPage(const PresentedVideo& video);
  // Main-queue work that holds only a weak reference and does nothing once the controller is gone.
  void onMain(std::function<void(Ps5PlayerWindowController&)> work);

  std::shared_ptr<Ps5PlayerWindow> window_;
  std::shared_ptr<platform::View> containerView_;
  std::shared_ptr<MetalVideoStageView> metalStageView_;
  std::shared_ptr<platform::WebView> webView_;
  const std::shared_ptr<video_region::CorvelVideoShmRegion> videoShm_;
  bool isShowingLiveMetal_ = false;
  bool hudExpanded_ = false;
  bool isTransitioningFullscreen_ = false;
  std::int64_t currentSharpnessLevel_ = 1;
  bool suppressCloseEvent_ = false;
  platform::Application& application_;
  const PlayerServices services_;
  std::optional<platform::Url> pageAddress_;
  // The window that is closing: it goes once its close call has returned.
  std::shared_ptr<Ps5PlayerWindow> closedWindow_;
  const std::shared_ptr<PlayerRenderLoop> renderLoop_;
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
