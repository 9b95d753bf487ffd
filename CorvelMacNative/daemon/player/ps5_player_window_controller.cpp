// The player window, its views, keys, full screen, HUD layout, page channel, video rectangle,
// visibility, opening and closing.
#include "CorvelMacNative/daemon/player/ps5_player_window_controller.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "CorvelMacNative/daemon/player/player_page_scripts.h"
#include "CorvelMacNative/platform/api/runloop/main_thread.h"
#include "CorvelMacNative/shared/studio_colors.h"
#include "common/video_region/format.h"

namespace player {

namespace {

// Below either of these sizes videoScreenRect reports no rectangle at all.
constexpr double kMinVideoWidth = 200;
constexpr double kMinVideoHeight = 120;

std::string lowerCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Fills in the scheme's default port so that two spellings of one origin compare equal: an https
// address without a port and one with :443 both give "443". Other schemes without a port give an
// empty string.
std::string effectivePort(const platform::Url& url) {
  if (url.port && !url.port->empty()) return *url.port;
  const std::string scheme = lowerCased(url.scheme.value_or(""));
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}

// A boolean argument: JSON true or false, or a number by its boolean value.
std::optional<bool> pageBoolean(const nlohmann::json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end()) return std::nullopt;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_number_float()) return found->get<double>() != 0;
  // The unsigned test comes first because is_number_integer is also true for unsigned values.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>() != 0;
  if (found->is_number_integer()) return found->get<std::int64_t>() != 0;
  return std::nullopt;
}

// A level as its integer value: fractions dropped, saturated to the signed 64-bit range; NaN and
// anything but a number give nothing.
std::optional<std::int64_t> pageInteger(const nlohmann::json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end()) return std::nullopt;
  // Unsigned values are handled ahead of the signed branch, which would accept them too and turn
  // 18446744073709551615 into -1. Here that value saturates to the signed maximum.
  if (found->is_number_unsigned()) {
    const std::uint64_t value = found->get<std::uint64_t>();
    return value > std::uint64_t(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : std::int64_t(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (!found->is_number_float()) return std::nullopt;
  const double value = std::trunc(found->get<double>());
  if (std::isnan(value)) return std::nullopt;
  // The bound is 2^63, since the signed maximum itself has no exact double. Casting a double
  // outside the range is undefined, so both ends are cut off before the cast. -2^63 is exact and
  // still fits, hence the strict comparison below.
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return std::int64_t(value);
}

}  // namespace

std::optional<platform::Url> playerPageAddress(const platform::Url& studioUrl) {
  if (!studioUrl.scheme) return std::nullopt;
  std::string text = *studioUrl.scheme + ":";
  // The authority is copied whole, so a port given in the Studio address survives into the page
  // address.
  if (studioUrl.authority) text += "//" + *studioUrl.authority;
  text += kPlayerPagePath;
  if (studioUrl.query) text += "?" + *studioUrl.query;
  if (studioUrl.fragment) text += "#" + *studioUrl.fragment;
  return platform::Url::parse(text);
}

void WeakPlayerScriptProxy::didReceiveScriptMessage(const platform::ScriptMessage& message) {
  // The locked pointer keeps the controller alive until the message has been handled.
  if (const auto controller = target.lock()) controller->didReceiveScriptMessage(message);
}

// The region is shared with the render loop, and videoShm_ must stay declared ahead of
// renderLoop_: members are built in declaration order and the loop takes the region. Nothing is
// wired to the window here because weak_from_this is still empty in a constructor; openFirstTime
// does that.
Ps5PlayerWindowController::Ps5PlayerWindowController(platform::Application& application,
                                                     PlayerServices services)
    : videoShm_(std::make_shared<video_region::CorvelVideoShmRegion>()),
      application_(application),
      services_(services),
      renderLoop_(std::make_shared<PlayerRenderLoop>(application.queue(), services, videoShm_)) {}

// The work runs in a later turn of the main queue, never inside this call. The controller must be
// owned by a shared_ptr, or the weak pointer is empty and the work is dropped.
void Ps5PlayerWindowController::onMain(std::function<void(Ps5PlayerWindowController&)> work) {
  application_.queue().async([weakSelf = weak_from_this(), work = std::move(work)] {
    if (const auto self = weakSelf.lock()) work(*self);
  });
}

// ---------------------------------------------------------------------------------------------
// Operations

void Ps5PlayerWindowController::open(const platform::Url& pageAddress) {
  CORVEL_ASSERT_MAIN_THREAD();
  pageAddress_ = pageAddress;
  if (!window_) {
    openFirstTime(pageAddress);
    return;
  }
  // The page starts over, so the flag must not carry the old page's expanded HUD into
  // layoutContent below.
  hudExpanded_ = false;
  renderLoop_->clearStatsThrottle();
  loadPage(pageAddress);
  window_->makeKeyAndOrderFront();
  updateWindowVisibility();
  startRenderLoop();
  layoutContent();
  reportBounds();
}

// Builds window, stage and page, then attaches and starts the render loop. The fields are filled
// in along the way, and the order matters where later calls read them.
void Ps5PlayerWindowController::openFirstTime(const platform::Url& pageAddress) {
  using namespace platform::style;
  auto newWindow = std::make_shared<Ps5PlayerWindow>(application_, platform::Rect{0, 0, 1280, 760},
                                                     titled | closable | miniaturizable | resizable,
                                                     platform::Backing::buffered, /*defer=*/false);
  // The shared pointers window_ and closedWindow_ own the window, so closing must not release it
  // as well.
  newWindow->releasedWhenClosed = false;
  newWindow->collectionBehavior = platform::collection::fullScreenPrimary;
  newWindow->title = kPlayerWindowTitle;
  newWindow->minSize = {640, 400};
  newWindow->backgroundColor = shared::kStudioBackground;
  newWindow->center();
  newWindow->setDelegate(weak_from_this());

  // The controller owns the window and the window owns these callbacks; a strong capture would
  // form a cycle and keep both alive. Once the controller is gone, Esc and the shortcuts report
  // false.
  const std::weak_ptr<Ps5PlayerWindowController> weakSelf = weak_from_this();
  newWindow->onF11Pressed = [weakSelf] {
    if (const auto self = weakSelf.lock()) self->f11Pressed();
  };
  newWindow->onEscapePressed = [weakSelf] {
    const auto self = weakSelf.lock();
    return self && self->escapePressed();
  };
  newWindow->onPlayerShortcut = [weakSelf](const std::string& action) {
    const auto self = weakSelf.lock();
    return self && self->playerShortcut(action);
  };

  const platform::Rect containerFrame =
      newWindow->contentView() ? newWindow->contentView()->bounds() : platform::Rect{0, 0, 1280, 760};
  auto container = std::make_shared<platform::View>(containerFrame);
  container->autoresizingMask = platform::autoresizing::widthSizable | platform::autoresizing::heightSizable;
  container->wantsLayer = true;
  container->layer().backgroundColor = shared::kStudioBackground;

  // The first height is 760 less the 42 of the HUD strip; layoutContent sets the real frame
  // afterwards.
  auto stage = std::make_shared<MetalVideoStageView>(platform::Rect{0, 0, 1280, 718}, *services_.gpu,
                                                     *services_.clock);
  // A level chosen before this window existed was stored by setSharpness and takes effect here.
  stage->setSharpnessLevel(currentSharpnessLevel_);
  // The stage stays hidden until the render loop reports live video through showLiveStats.
  stage->setHidden(true);

  const char* regionName = std::getenv("CORVEL_VIDEO_SHM_PATH");
  // Native video needs both a stage that can draw and a named region. Otherwise metalStageView_
  // stays null, the later checks of it skip the stage and its render loop, and the page fills the
  // window by itself.
  const bool nativeVideo = stage->canDraw() && regionName != nullptr && *regionName != '\0';
  if (nativeVideo) {
    stage->onNeedsRedraw = [weakSelf] {
      if (const auto self = weakSelf.lock()) self->renderLoop_->requestForcedTick();
    };
    // The stage goes in before the page, so the page lies above it and the HUD is drawn over the
    // video.
    container->addSubview(stage);
    metalStageView_ = stage;
  }

  platform::WebViewConfiguration configuration;
  configuration.elementFullscreenEnabled = true;
  // The script and the message channel are installed for native video alone; without it the page
  // has no handler to post to.
  if (nativeVideo) {
    configuration.userContentController->addUserScript({kNativeVideoUserScript,
                                                        platform::UserScriptInjectionTime::atDocumentStart,
                                                        /*forMainFrameOnly=*/true});
    configuration.userContentController->addScriptMessageHandler(
        std::make_shared<WeakPlayerScriptProxy>(weakSelf), kPlayerChannelName);
  }
  auto page = std::make_shared<platform::WebView>(container->bounds(), configuration);
  // The property exists from macOS 13.3 on, hence the version check.
  if (services_.osVersion >= platform::OsVersion{13, 3, 0}) page->inspectable = false;
  page->autoresizingMask = platform::autoresizing::widthSizable | platform::autoresizing::heightSizable;
  page->setNavigationDelegate(weakSelf);
  // A page that paints its own background would cover the stage beneath it.
  if (nativeVideo) page->drawsBackground = false;
  // loadPage works through webView_, so the field has to be set before the call.
  webView_ = page;
  loadPage(pageAddress);
  container->addSubview(page);

  newWindow->setContentView(container);
  containerView_ = container;
  // Until window_ is set, layoutContent and updateWindowVisibility return at once, so a delegate
  // call during the steps above lays out nothing.
  window_ = newWindow;
  isShowingLiveMetal_ = false;
  hudExpanded_ = false;

  // The loop's three reports: live shows the stage and lays out again, idle hides the stage and
  // gives the window back to the page, stats refreshes the page's numbers alone.
  RenderLoopReports reports;
  reports.live = [weakSelf](bool becameLive, bool changed, const PresentedVideo& video) {
    if (const auto self = weakSelf.lock()) self->showLiveStats(becameLive, changed, video);
  };
  reports.idle = [weakSelf] {
    if (const auto self = weakSelf.lock()) self->showIdleState();
  };
  reports.stats = [weakSelf](const PresentedVideo& video) {
    if (const auto self = weakSelf.lock()) self->pushStatsToPage(video);
  };
  // The reports are attached before the loop starts, so the first frame drawn already has
  // somewhere to go.
  renderLoop_->attach(metalStageView_, std::move(reports));

  window_->makeKeyAndOrderFront();
  updateWindowVisibility();
  if (metalStageView_) startRenderLoop();
  layoutContent();
  reportBounds();
}

void Ps5PlayerWindowController::loadPage(const platform::Url& pageAddress) {
  platform::UrlRequest request;
  request.url = pageAddress;
  request.cachePolicy = platform::CachePolicy::useProtocolCachePolicy;
  request.timeoutSeconds = 60;
  webView_->load(request);
}

// Restores and raises the window, then both reports the video rectangle through the callback and
// returns it. Without a window it returns nothing and makes no report.
std::optional<platform::Rect> Ps5PlayerWindowController::bringToFrontAndReportVideoBounds() {
  CORVEL_ASSERT_MAIN_THREAD();
  if (!window_) return std::nullopt;
  if (window_->isMiniaturized()) window_->deminiaturize();
  application_.activate(/*ignoringOtherApps=*/true);
  window_->makeKeyAndOrderFront();
  layoutContent();
  reportBounds();
  return videoScreenRect();
}

// Works with or without a window: the level is kept for the next stage, written to the shared
// region and applied to the current stage if there is one. A level of 7 becomes 2, and -1 becomes
// 0.
void Ps5PlayerWindowController::setSharpness(std::int64_t level) {
  CORVEL_ASSERT_MAIN_THREAD();
  currentSharpnessLevel_ = std::clamp<std::int64_t>(level, 0, 2);
  videoShm_->setRequestedSharpness(currentSharpnessLevel_);
  if (metalStageView_) metalStageView_->setSharpnessLevel(currentSharpnessLevel_);
}

void Ps5PlayerWindowController::closePlayer(bool suppressEvent) {
  CORVEL_ASSERT_MAIN_THREAD();
  // Without a window there is no close for the flag to apply to; set now it would swallow the
  // event of the next close by the user.
  if (!window_) return;
  // The flag lasts until windowWillClose reads and clears it. Passing false leaves a flag that is
  // already set as it is.
  if (suppressEvent) suppressCloseEvent_ = true;
  window_->close();
}

// Computes where the picture sits on screen: the content area less the HUD strip, with the video's
// shape centred inside. A hidden, minimised or too small window has no rectangle.
std::optional<platform::Rect> Ps5PlayerWindowController::videoScreenRect() const {
  if (!window_ || !window_->isVisible() || window_->isMiniaturized()) return std::nullopt;
  const platform::Rect content = window_->contentRectForFrameRect(window_->frame());
  if (content.width < kMinVideoWidth) return std::nullopt;
  platform::Rect area = content;
  // Only the height shrinks and y stays, because the strip lies at the high end of y, as in
  // layoutContent. In full screen the video has the whole area.
  if (!window_->isFullScreen()) area.height -= kHudStripHeight;
  if (area.height < kMinVideoHeight) return std::nullopt;

  // 16:9 stands in until the stage has cached a frame size with both sides positive, which also
  // avoids a division by zero.
  double ratio = 16.0 / 9.0;
  if (metalStageView_) {
    const std::int64_t width = metalStageView_->cachedVideoWidth();
    if (width > 0) {
      const std::int64_t height = metalStageView_->cachedVideoHeight();
      if (height > 0) ratio = double(width) / double(height);
    }
  }
  // The area is wider than the video, so the height is filled and the sides stay free. A 1280 by
  // 760 content area leaves 1280 by 718, a ratio of about 1.783; 16:9 video is then about 1276.4
  // wide and moves in by about 1.8.
  if (ratio < area.width / area.height) {
    const double width = ratio * area.height;
    return platform::Rect{area.x + (area.width - width) / 2, area.y, width, area.height};
  }
  // The area is narrower than the video or matches it, so the width is filled. In a 1440 by 900
  // full screen, 16:9 video is 810 high and starts 45 above the area's y.
  const double height = area.width / ratio;
  return platform::Rect{area.x, area.y + (area.height - height) / 2, area.width, height};
}

// ---------------------------------------------------------------------------------------------
// Layout, visibility and the page

void Ps5PlayerWindowController::layoutContent() {
  if (!window_ || !containerView_) return;
  const platform::Rect bounds = containerView_->bounds();
  const bool fullScreen = window_->isFullScreen();
  const double strip = fullScreen ? 0 : kHudStripHeight;
  // The height is kept at 1 or more, so a very low window never gives the stage an empty or
  // negative frame.
  if (metalStageView_) metalStageView_->setFrame({0, 0, bounds.width, std::max(bounds.height - strip, 1.0)});
  if (webView_) {
    // The page gets the whole window while it has no live native video to make room for, or while
    // its expanded HUD needs the space.
    if (!isShowingLiveMetal_ || hudExpanded_) {
      webView_->setHidden(false);
      webView_->setFrame(bounds);
    } else if (fullScreen) {
      // Live video in full screen with the HUD collapsed leaves the page nothing to show.
      webView_->setHidden(true);
    } else {
      webView_->setHidden(false);
      // The page shrinks to the strip: in 1280 by 760 it starts at y 718 and is 42 high. A
      // container lower than 42 gives y 0 and the container's own height.
      webView_->setFrame({0, std::max(bounds.height - kHudStripHeight, 0.0), bounds.width,
                          std::min(bounds.height, kHudStripHeight)});
    }
  }
  // The layout pass the display cycle would run: the stage follows its new size at once.
  containerView_->layoutSubtreeIfNeeded();
  // The inset is 42 just for an expanded HUD in full screen and 0 otherwise. It is sent on every
  // layout, even when unchanged, so the receiver must accept repeats.
  if (onFullscreenHudTopInsetChanged)
    onFullscreenHudTopInsetChanged(fullScreen && hudExpanded_ ? kHudStripHeight : 0);
}

// An empty value is reported too: it tells the receiver that there is no video rectangle now.
void Ps5PlayerWindowController::reportBounds() {
  if (onVideoBoundsChanged) onVideoBoundsChanged(videoScreenRect());
}

bool Ps5PlayerWindowController::windowIsSeen() const {
  return window_ && window_->isVisible() && !window_->isMiniaturized() &&
         (window_->occlusionState() & platform::kOcclusionVisible) != 0;
}

// Passes one visibility value to the callbacks, the stage and the display link, so that drawing
// pauses and resumes together with what the receivers are told.
void Ps5PlayerWindowController::updateWindowVisibility() {
  if (!window_) return;
  const bool visible = windowIsSeen();
  if (onPlayerOverlaySuppressedChanged)
    onPlayerOverlaySuppressedChanged(!visible || isTransitioningFullscreen_);
  if (onPlayerLiveStateChanged) onPlayerLiveStateChanged(visible);
  if (metalStageView_) metalStageView_->setWindowVisible(visible);
  renderLoop_->setDisplayLinkRunning(visible);
}

void Ps5PlayerWindowController::evaluate(const std::string& script) {
  if (webView_) webView_->evaluateJavaScript(script);
}

// Sends the window's actual state rather than a change, so it can be repeated, for instance after
// a page load.
void Ps5PlayerWindowController::notifyPageFullscreen() {
  evaluate(nativeFullscreenScript(window_ && window_->isFullScreen()));
}

void Ps5PlayerWindowController::f11Pressed() {
  // No layout here: the full-screen notifications do it once the switch has finished.
  hudExpanded_ = false;
  if (window_) window_->toggleFullScreen();
}

// Goes back one step for each press: the first closes an expanded HUD, the next leaves full
// screen. With neither to undo it returns false and the key goes on to the base window.
bool Ps5PlayerWindowController::escapePressed() {
  if (hudExpanded_) {
    evaluate(kCloseStreamPopScript);
    hudExpanded_ = false;
    layoutContent();
    return true;
  }
  if (window_ && window_->isFullScreen()) {
    window_->toggleFullScreen();
    return true;
  }
  return false;
}

bool Ps5PlayerWindowController::playerShortcut(const std::string& action) {
  // With the HUD expanded the key is declined, so the base window gets it and typing in the page
  // is not taken for a shortcut.
  if (hudExpanded_) return false;
  evaluate(playerKeyScript(action));
  return true;
}

// Only the player page's own main frame may drive the player: the web view follows links, and a
// foreign page or an embedded frame must not retitle the window or toggle full screen.
bool Ps5PlayerWindowController::isFromPlayerPage(const platform::FrameInfo& frame) const {
  // Before the first open there is no page address to compare with, so every message is refused.
  if (!frame.isMainFrame || !frame.request.url || !pageAddress_) return false;
  const platform::Url& from = *frame.request.url;
  // Scheme and host are compared without regard to case, and the port after defaults are filled
  // in, so the same origin written differently still matches.
  return lowerCased(from.scheme.value_or("")) == lowerCased(pageAddress_->scheme.value_or("")) &&
         lowerCased(from.host) == lowerCased(pageAddress_->host) &&
         effectivePort(from) == effectivePort(*pageAddress_);
}

void Ps5PlayerWindowController::didReceiveScriptMessage(const platform::ScriptMessage& message) {
  // The sender is checked here; handlePageMessage looks at the body alone.
  if (message.name != kPlayerChannelName || !isFromPlayerPage(message.frameInfo)) return;
  handlePageMessage(message.body);
}

// Carries out one page command. A body that is no object, a missing or non-text "cmd" and an
// unknown command are all ignored without an answer.
void Ps5PlayerWindowController::handlePageMessage(const nlohmann::json& body) {
  CORVEL_ASSERT_MAIN_THREAD();
  if (!body.is_object()) return;
  const auto cmdField = body.find("cmd");
  if (cmdField == body.end() || !cmdField->is_string()) return;
  const std::string& cmd = cmdField->get_ref<const std::string&>();

  if (cmd == "toggleFullscreen") {
    hudExpanded_ = false;
    // The switch collapses the HUD, so the popover is reported closed without waiting for the page
    // to say so.
    if (onPopoverVisibilityChanged) onPopoverVisibilityChanged(false);
    if (window_) window_->toggleFullScreen();
  } else if (cmd == "exitFullscreen") {
    // In a window this command changes nothing and reports nothing; without the check, the toggle
    // below would enter full screen instead.
    if (!window_ || !window_->isFullScreen()) return;
    hudExpanded_ = false;
    if (onPopoverVisibilityChanged) onPopoverVisibilityChanged(false);
    window_->toggleFullScreen();
  } else if (cmd == "setSharpness") {
    // A missing or non-numeric level leaves the sharpness alone. The upper limit is applied in
    // setSharpness, so 9 becomes 2.
    if (const std::optional<std::int64_t> level = pageInteger(body, "level"))
      setSharpness(std::max<std::int64_t>(*level, 0));
  } else if (cmd == "setTitle") {
    const auto title = body.find("title");
    // An empty or non-text title keeps the current one.
    if (window_ && title != body.end() && title->is_string() && !title->get_ref<const std::string&>().empty())
      window_->title = title->get<std::string>();
  } else if (cmd == "setHudExpanded") {
    if (const std::optional<bool> expanded = pageBoolean(body, "expanded")) {
      // A repeated value skips the layout and the inset report that comes with it.
      if (*expanded == hudExpanded_) return;
      hudExpanded_ = *expanded;
      layoutContent();
    } else if (hudExpanded_) {
      hudExpanded_ = false;
      layoutContent();
    }
  } else if (cmd == "setPopoverOpen") {
    // A missing or unusable value counts as closed.
    const bool open = pageBoolean(body, "open").value_or(false);
    if (onPopoverVisibilityChanged) onPopoverVisibilityChanged(open);
  }
}

// ---------------------------------------------------------------------------------------------
// Notifications

void Ps5PlayerWindowController::windowDidMove(platform::Window&) {
  layoutContent();
  // The rectangle is in screen coordinates, so a move changes it even though the size stays the
  // same.
  reportBounds();
}

void Ps5PlayerWindowController::windowDidResize(platform::Window&) {
  layoutContent();
  reportBounds();
}

void Ps5PlayerWindowController::windowDidChangeScreen(platform::Window&) {
  // The display link follows the screen the window is on, whose refresh timing may differ from the
  // last one.
  if (window_) renderLoop_->retargetDisplayLink(*window_);
  layoutContent();
  reportBounds();
}

void Ps5PlayerWindowController::windowDidChangeOcclusionState(platform::Window&) { updateWindowVisibility(); }

void Ps5PlayerWindowController::windowDidMiniaturize(platform::Window&) {
  updateWindowVisibility();
  // A minimised window has no video rectangle, so the empty value is sent directly.
  if (onVideoBoundsChanged) onVideoBoundsChanged(std::nullopt);
}

void Ps5PlayerWindowController::windowDidDeminiaturize(platform::Window&) {
  updateWindowVisibility();
  layoutContent();
  reportBounds();
}

void Ps5PlayerWindowController::windowWillEnterFullScreen(platform::Window&) {
  // While this is set, an occlusion change that runs updateWindowVisibility cannot lift the
  // suppression halfway through the switch.
  isTransitioningFullscreen_ = true;
  if (onPlayerOverlaySuppressedChanged) onPlayerOverlaySuppressedChanged(true);
}

void Ps5PlayerWindowController::windowWillExitFullScreen(platform::Window&) {
  isTransitioningFullscreen_ = true;
  if (onPlayerOverlaySuppressedChanged) onPlayerOverlaySuppressedChanged(true);
}

void Ps5PlayerWindowController::windowDidEnterFullScreen(platform::Window&) {
  // Cleared first, because updateWindowVisibility at the end reads it to decide whether the
  // overlay may return.
  isTransitioningFullscreen_ = false;
  hudExpanded_ = false;
  notifyPageFullscreen();
  layoutContent();
  reportBounds();
  updateWindowVisibility();
}

void Ps5PlayerWindowController::windowDidExitFullScreen(platform::Window&) {
  isTransitioningFullscreen_ = false;
  notifyPageFullscreen();
  layoutContent();
  reportBounds();
  updateWindowVisibility();
}

void Ps5PlayerWindowController::didFinishNavigation(platform::WebView&) {
  // A newly loaded page does not know the window's full-screen state yet.
  notifyPageFullscreen();
  // With video already live, the new page has also missed the statistics, so they are sent again
  // for the last cached size. Without a known size there is nothing to repeat.
  if (!isShowingLiveMetal_ || !metalStageView_) return;
  const std::int64_t width = metalStageView_->cachedVideoWidth();
  const std::int64_t height = metalStageView_->cachedVideoHeight();
  if (width > 0 && height > 0) {
    renderLoop_->resendStatsAfterReload(width, height);
  }
}

// Takes the window apart in a fixed order: stop the loop, detach callbacks, drop the views, reset
// the state and then notify. A second call finds window_ empty and returns.
void Ps5PlayerWindowController::windowWillClose(platform::Window&) {
  if (!window_) return;
  // Read and cleared at once, so the suppression covers this close and not the next.
  const bool suppressed = suppressCloseEvent_;
  suppressCloseEvent_ = false;
  if (onPlayerLiveStateChanged) onPlayerLiveStateChanged(false);
  // The loop stops while the stage still exists, before the views it was attached to are released.
  renderLoop_->stop();

  // Detached early, so nothing further in this teardown comes back to the controller through the
  // window.
  window_->setDelegate({});
  window_->onF11Pressed = nullptr;
  window_->onEscapePressed = nullptr;
  window_->onPlayerShortcut = nullptr;

  webView_->setNavigationDelegate({});
  webView_->configuration().userContentController->removeScriptMessageHandler(kPlayerChannelName);
  webView_->stopLoading();
  webView_->loadHtmlString("", std::nullopt);
  webView_->removeFromSuperview();
  if (metalStageView_) {
    metalStageView_->onNeedsRedraw = nullptr;
    metalStageView_->removeFromSuperview();
  }

  // The window is in the middle of closing: it goes once its close call has returned.
  closedWindow_ = std::move(window_);
  // window_ is empty from here on, so an open call made before this work runs builds a new window
  // and is not affected by the reset.
  onMain([](Ps5PlayerWindowController& self) { self.closedWindow_.reset(); });
  containerView_.reset();
  metalStageView_.reset();
  webView_.reset();
  // Per-window state goes back to its defaults for the next openFirstTime; the sharpness level and
  // the page address are kept.
  isShowingLiveMetal_ = false;
  hudExpanded_ = false;
  isTransitioningFullscreen_ = false;

  videoShm_->close(video_region::kSourceNone);

  // The callbacks run after the fields are reset, so a receiver that calls back in finds the
  // player closed. The close event comes last, after the inset, suppression and rectangle have
  // been withdrawn.
  if (onFullscreenHudTopInsetChanged) onFullscreenHudTopInsetChanged(0);
  if (onPlayerOverlaySuppressedChanged) onPlayerOverlaySuppressedChanged(false);
  if (onVideoBoundsChanged) onVideoBoundsChanged(std::nullopt);
  if (!suppressed && onPlayerClosedByUser) onPlayerClosedByUser();
}

// ---------------------------------------------------------------------------------------------
// The render loop

void Ps5PlayerWindowController::startRenderLoop() {
  CORVEL_ASSERT_MAIN_THREAD();
  // The current visibility goes along, so the loop knows from the start whether the window can be
  // seen.
  if (metalStageView_ && window_) renderLoop_->start(*window_, windowIsSeen());
}

void Ps5PlayerWindowController::showLiveStats(bool becameLive, bool changed, const PresentedVideo& video) {
  if (becameLive && metalStageView_) {
    // Set before layoutContent, which reads it to shrink or hide the page in favour of the stage.
    isShowingLiveMetal_ = true;
    metalStageView_->setHidden(false);
  }
  // Layout and bounds are redone just when the picture appears or changes, as the rectangle
  // depends on the cached video size; plain statistics skip that work.
  if (becameLive || changed) {
    layoutContent();
    reportBounds();
  }
  pushStatsToPage(video);
}

void Ps5PlayerWindowController::showIdleState() {
  // Cleared before layoutContent, so the page gets the whole window back now that the stage is
  // hidden.
  isShowingLiveMetal_ = false;
  if (metalStageView_) metalStageView_->setHidden(true);
  // The page is told that native video has stopped, with zeros in place of the last numbers.
  evaluate(nativeVideoStatsScript(false, 0, 0, 0, 0));
  layoutContent();
  reportBounds();
}

void Ps5PlayerWindowController::pushStatsToPage(const PresentedVideo& video) {
  evaluate(nativeVideoStatsScript(true, video.width, video.height, video.fps, video.mode));
}

}  // namespace player
