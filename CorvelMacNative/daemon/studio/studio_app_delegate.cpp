/*
 * Connects the studio's parts: the page window, the overlays, the player, speech, hot keys and the
 * host's command stream. After launch, command lines read on a separate thread hop to the main
 * queue, are parsed into typed commands and reach the `execute` overload for their type, which
 * mostly passes them to one part. Callbacks from the player go the other way, to the overlays and
 * the host. Callbacks and the reader thread hold the delegate weakly, so it must be owned by a
 * shared_ptr before launch. Window, player and page events together decide whether the page's
 * animations are paused.
 */
#include "CorvelMacNative/daemon/studio/studio_app_delegate.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <variant>

#include "CorvelMacNative/daemon/commands/command_line_reader.h"
#include "CorvelMacNative/daemon/commands/host_event.h"
#include "CorvelMacNative/daemon/devices/system_hot_keys.h"
#include "CorvelMacNative/daemon/studio/studio_navigation_policy.h"
#include "CorvelMacNative/daemon/studio/studio_page_functions.h"
#include "CorvelMacNative/daemon/studio/studio_window.h"
#include "CorvelMacNative/platform/api/drawing/image_file.h"
#include "CorvelMacNative/platform/api/runloop/main_thread.h"
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"
#include "CorvelMacNative/platform/api/system/workspace.h"
#include "common/video_region/region.h"

namespace studio {
namespace {

// The scheme is handed on as written; only a lower-cased copy is used for the blank-page test.
// "ABOUT:blank" counts as blank, while "about:blank#x" and "about:blank?x" do not. No URL gives no
// target.
std::optional<NavigationTarget> navigationTarget(const std::optional<platform::Url>& url) {
  if (!url) return std::nullopt;
  NavigationTarget target;
  target.scheme = url->scheme.value_or("");
  target.host = url->host;
  std::string scheme = target.scheme;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  target.isAboutBlank = scheme == "about" && url->path == "blank" && !url->query && !url->fragment;
  return target;
}

}  // namespace

// Members are initialised in the order the class declares them, so `services_`, which takes over
// `services` by move, must stay declared after the members that read from it.
StudioAppDelegate::StudioAppDelegate(platform::Url url, platform::Application& application,
                                     DaemonServices services)
    : studioUrl(std::move(url)),
      subOverlay(overlays::SubtitleOverlayPanelController::make(application)),
      menuOverlay(overlays::MenuOverlayPanelController::make(application)),
      screenArOverlay(overlays::ScreenArOverlayPanelController::make(application, *services.windowServer)),
      roiSelector(overlays::RoiSelectorController::make(application, *services.windowServer)),
      roiGuide(overlays::RoiGuideOverlayController::make(application)),
      quickPopup(overlays::QuickRoiPopupPanelController::make(application)),
      ps5Player(std::make_shared<player::Ps5PlayerWindowController>(application, services.player)),
      ttsPlayer(
          std::make_shared<speech::TtsAudioPlaybackManager>(*services.audioPlayers, application.queue())),
      appleTtsSynth(
          std::make_shared<speech::AppleSpeechRamSynthesizer>(*services.speech, application.queue())),
      gamepadMonitor(*services.controllers),
      displayAwake(*services.power),
      application_(application),
      services_(std::move(services)) {
  // These reports need no reference to the delegate, so they can be connected here. Callbacks that
  // capture it wait until launch, since weak_from_this gives an empty pointer inside a
  // constructor.
  connectOverlayReports();
}

// What the overlays report goes to the host as it is.
void StudioAppDelegate::connectOverlayReports() {
  subOverlay->onAnchorMoved = commands::emitAnchorMoved;
  subOverlay->onDragExited = commands::emitDragExited;
  menuOverlay->onDismissed = commands::emitMenuOverlayDismissed;
  quickPopup->onDismissed = commands::emitQuickPopupDismissed;
  roiSelector->onRoiSelected = commands::emitRoiSelected;
}

// Destroying a std::thread that is still joinable ends the process, so the thread must be joined
// or detached by now. Joining here could block for as long as the input stays open.
StudioAppDelegate::~StudioAppDelegate() {
  // The reader reaches the delegate only through a weak reference; one still blocked on its
  // input is left to the process's end.
  if (commandReader_.joinable()) commandReader_.detach();
}

// The order matters at the end: callbacks, window and hot keys are ready before the command reader
// starts, so the first command finds them in place. The count of 0 is reported before any command
// can raise it.
void StudioAppDelegate::applicationDidFinishLaunching() {
  applyApplicationIcon();
  application_.setMainMenu(makeMainMenu());
  installPlayerCallbacks();
  const std::weak_ptr<StudioAppDelegate> weakSelf = weak_from_this();
  roiSelector->onScreenSelected = [weakSelf](const platform::Rect& screenFrame) {
    if (const auto self = weakSelf.lock()) self->onScreenSelected(screenFrame);
  };
  createStudioWindow();
  devices::installHotKeyHandler(*services_.hotKeys);
  devices::registerHotKeys(hotKeyRefs, devices::defaultHotKeyBindings(), *services_.hotKeys);
  gamepadMonitor.start();
  if (services_.commandsRan) services_.commandsRan(0);
  startCommandReader();
}

// The delegate owns the player and the player keeps these callbacks, so capturing a shared pointer
// would make a cycle that is never freed. A callback that comes after the delegate is gone does
// nothing.
void StudioAppDelegate::installPlayerCallbacks() {
  const std::weak_ptr<StudioAppDelegate> weakSelf = weak_from_this();
  ps5Player->onVideoBoundsChanged = [weakSelf](std::optional<platform::Rect> bounds) {
    if (const auto self = weakSelf.lock()) self->onVideoBoundsChanged(bounds);
  };
  ps5Player->onPlayerClosedByUser = [weakSelf] {
    if (const auto self = weakSelf.lock()) self->handlePlayerClosedByUser();
  };
  ps5Player->onPopoverVisibilityChanged = [weakSelf](bool open) {
    if (const auto self = weakSelf.lock()) self->onPopoverVisibilityChanged(open);
  };
  ps5Player->onPlayerOverlaySuppressedChanged = [weakSelf](bool suppressed) {
    if (const auto self = weakSelf.lock()) self->onPlayerOverlaySuppressedChanged(suppressed);
  };
  ps5Player->onFullscreenHudTopInsetChanged = [weakSelf](double inset) {
    if (const auto self = weakSelf.lock()) self->onFullscreenHudTopInsetChanged(inset);
  };
  ps5Player->onPlayerLiveStateChanged = [weakSelf](bool visible) {
    if (const auto self = weakSelf.lock()) self->onPlayerLiveStateChanged(visible);
  };
}

void StudioAppDelegate::applicationWillTerminate() { video_region::removeVideoShmObjects(); }

// Finds the icon relative to the program: for a program at Studio/MacOS/app it looks in
// Studio/Resources, then beside the program itself. If the path cannot be resolved or no image can
// be read, the icon stays as it was.
void StudioAppDelegate::applyApplicationIcon() {
  std::error_code error;
  const std::filesystem::path program =
      std::filesystem::path(services_.programPath.empty() ? "/proc/self/exe" : services_.programPath);
  // Resolves links, including /proc/self/exe, so that the parent folders are those of the real
  // program file. The error_code form reports failure without throwing.
  const std::filesystem::path resolved = std::filesystem::canonical(program, error);
  if (error) return;
  const std::filesystem::path folder = resolved.parent_path();
  const std::filesystem::path resources = folder.parent_path() / "Resources";
  // The order is the preference: the first file that can be read wins and the rest are not tried.
  for (const std::filesystem::path& candidate :
       {resources / "AppIcon.icns", resources / "app_icon_light_1024.png", resources / "app_icon_light.png",
        resources / "app_icon_dark.png", folder / "AppIcon.icns"}) {
    if (auto image = platform::readImageFile(candidate.string())) {
      application_.setIconImage(std::make_shared<const platform::Bitmap>(std::move(*image)));
      return;
    }
  }
}

// The two top-level entries carry no action and serve to hold their submenus. The items inside
// name their action as text and have a Command shortcut.
std::shared_ptr<platform::Menu> StudioAppDelegate::makeMainMenu() const {
  using platform::MenuItem;
  auto appMenu = std::make_shared<platform::Menu>();
  appMenu->items.push_back(
      MenuItem{"Thoát Tessavane", "q", platform::modifier::command, nullptr, "terminate:", nullptr});

  auto editMenu = std::make_shared<platform::Menu>();
  editMenu->title = "Edit";
  for (const auto& [title, key, action] :
       {std::tuple{"Cut", "x", "cut:"}, std::tuple{"Copy", "c", "copy:"}, std::tuple{"Paste", "v", "paste:"},
        std::tuple{"Select All", "a", "selectAll:"}}) {
    editMenu->items.push_back(MenuItem{title, key, platform::modifier::command, nullptr, action, nullptr});
  }

  auto menu = std::make_shared<platform::Menu>();
  menu->items.push_back(MenuItem{"", "", platform::modifier::command, nullptr, "", appMenu});
  menu->items.push_back(MenuItem{"Edit", "", platform::modifier::command, nullptr, "", editMenu});
  return menu;
}

void StudioAppDelegate::createStudioWindow() {
  // shared_from_this throws if no shared_ptr owns the delegate. The same object is passed three
  // times because it handles window events, navigation decisions and requests for new windows
  // alike.
  const auto self = shared_from_this();
  StudioWindow studio = makeStudioWindow(application_, self, self, self);
  platform::UrlRequest request;
  request.url = studioUrl;
  request.cachePolicy = platform::CachePolicy::useProtocolCachePolicy;
  request.timeoutSeconds = 60;
  studio.webView->load(request);
  // The members are filled only after the load has been requested, so code that uses them checks
  // for null first.
  mainWindow = std::move(studio.window);
  webView = std::move(studio.webView);
  mainWindow->makeKeyAndOrderFront();
  application_.activate(/*ignoringOtherApps=*/true);
}

// The thread captures copies and references made here, not `this`, so it can outlive the delegate.
// The application and its queue are held without ownership and must stay alive as long as the
// thread uses them.
void StudioAppDelegate::startCommandReader() {
  const std::weak_ptr<StudioAppDelegate> weakSelf = weak_from_this();
  platform::MainQueue& mainQueue = application_.queue();
  platform::Application* application = &application_;
  const int input = services_.commandInput;
  commandReader_ = std::thread([weakSelf, &mainQueue, application, input] {
    platform::setCurrentThreadName("stdin-commands");
    commands::runCommandReader(
        input, mainQueue,
        [weakSelf](const commands::CommandLine& line) {
          // A command that arrives after the delegate is gone is dropped.
          if (const auto self = weakSelf.lock()) self->commandDispatcher(line.name, line.object);
        },
        [application] { application->terminate(); });
  });
}

// Blocks until the reader returns, so it must not be called from the reader's own thread. Once
// joined, the thread is no longer joinable and the destructor leaves it alone.
void StudioAppDelegate::waitForCommandReader() {
  if (commandReader_.joinable()) commandReader_.join();
}

// Closing the main window ends the whole application; other windows are ignored. The display hold
// is released and the player closed with its event suppressed before termination is requested.
void StudioAppDelegate::windowWillClose(platform::Window& window) {
  if (!isMainWindow(window)) return;
  displayAwake.release();
  ps5Player->closePlayer(/*suppressEvent=*/true);
  // Hidden by the program, not dismissed by the user: no events.
  menuOverlay->hide(/*notify=*/false);
  quickPopup->hide(/*notify=*/false);
  application_.terminate();
}

void StudioAppDelegate::windowDidBecomeMain(platform::Window& window) {
  if (!isMainWindow(window)) return;
  // The flag has to change before the update, which reads it to work out the new pause state.
  isStudioWindowActive = true;
  updateStudioAnimationPause();
}

void StudioAppDelegate::windowDidResignMain(platform::Window& window) {
  if (!isMainWindow(window)) return;
  isStudioWindowActive = false;
  updateStudioAnimationPause();
}

void StudioAppDelegate::windowDidMiniaturize(platform::Window& window) {
  if (isMainWindow(window)) updateStudioAnimationPause();
}

void StudioAppDelegate::windowDidDeminiaturize(platform::Window& window) {
  if (isMainWindow(window)) updateStudioAnimationPause();
}

// Hands the player's video area to the overlays placed over it. An empty value is passed on as
// well, so they also learn when there is no area.
void StudioAppDelegate::onVideoBoundsChanged(std::optional<platform::Rect> bounds) {
  // Each applies the size rule itself.
  subOverlay->updateHostBounds(bounds);
  menuOverlay->updateHostBounds(bounds);
  screenArOverlay->setPlayerHostBounds(bounds);
  roiGuide->updateHostBounds(bounds);
  quickPopup->updateHostBounds(bounds);
}

void StudioAppDelegate::handlePlayerClosedByUser() {
  screenArOverlay->playerWindowClosed();
  commands::emitEvent({{"event", "ps5_player_closed"}});
}

// A screen picked for region selection also becomes the preferred one for the guide, the subtitles
// and the quick popup.
void StudioAppDelegate::onScreenSelected(const platform::Rect& screenFrame) {
  roiGuide->preferScreen(screenFrame);
  subOverlay->preferScreen(screenFrame);
  quickPopup->preferScreen(screenFrame);
}

void StudioAppDelegate::onPlayerLiveStateChanged(bool visible) {
  isPlayerWindowVisible = visible;
  updateStudioAnimationPause();
}

// Pauses the page's animations while its window is minimised or not the main one, or while the
// player is visible. For example, opening the player sends one pause; if the studio window then
// loses main status, the result is still paused and no script is sent.
void StudioAppDelegate::updateStudioAnimationPause() {
  bool paused = mainWindow && mainWindow->isMiniaturized();
  if (isPlayerWindowVisible || !isStudioWindowActive) paused = true;
  // Before the first call and after a page load the remembered value is empty. An empty optional
  // equals neither true nor false, so the state is then sent whatever it is.
  if (lastStudioAnimPaused == paused) return;
  // Stored even when there is no web view to tell; didFinishNavigation clears it, so a loaded page
  // still gets the current state.
  lastStudioAnimPaused = paused;
  if (webView) webView->evaluateJavaScript(studioAnimationPauseScript(paused));
}

// A URL whose scheme opensInBrowser refuses is dropped without a report.
void StudioAppDelegate::openInBrowser(const platform::Url& url) {
  if (opensInBrowser(url.scheme.value_or(""))) application_.workspace().openUrl(url);
}

void StudioAppDelegate::decidePolicyForNavigationAction(
    platform::WebView&, const platform::NavigationAction& action,
    std::function<void(platform::NavigationPolicy)> decision) {
  // An action without a target frame asks for a new window and is judged like one in the main
  // frame.
  const bool mainFrameOrNewWindow = !action.targetFrame || action.targetFrame->isMainFrame;
  // `decision` runs exactly once on each path: allow answers and returns, while the other two
  // cases leave the switch and share the cancel below. A link sent to the browser is therefore
  // also cancelled in the page.
  switch (studioNavigationDecision(navigationTarget(action.request.url), mainFrameOrNewWindow)) {
    case StudioNavigation::allow:
      decision(platform::NavigationPolicy::allow);
      return;
    case StudioNavigation::openInBrowser:
      // Reading the URL without a check relies on studioNavigationDecision choosing this case only
      // for an action that has one.
      openInBrowser(*action.request.url);
      break;
    case StudioNavigation::cancel:
      break;
  }
  decision(platform::NavigationPolicy::cancel);
}

void StudioAppDelegate::decidePolicyForNavigationResponse(
    platform::WebView&, const platform::NavigationResponse& navigation,
    std::function<void(platform::NavigationPolicy)> decision) {
  const StudioResponse response{navigation.response.isHttp, navigation.response.header("Content-Disposition"),
                                navigation.isForMainFrame, navigation.response.mimeType};
  decision(studioResponseAllowed(response) ? platform::NavigationPolicy::allow
                                           : platform::NavigationPolicy::cancel);
}

void StudioAppDelegate::didFinishNavigation(platform::WebView&) {
  // A newly loaded page knows nothing of the earlier state. Forgetting the last value makes the
  // update below send it even if it has not changed.
  lastStudioAnimPaused.reset();
  updateStudioAnimationPause();
}

// The studio never opens a second web view: the link goes to the browser if its scheme allows, and
// the null result means no new view was made.
std::shared_ptr<platform::WebView> StudioAppDelegate::createWebView(platform::WebView&,
                                                                    const platform::WebViewConfiguration&,
                                                                    const platform::NavigationAction& action,
                                                                    const platform::WindowFeatures&) {
  if (action.request.url) openInBrowser(*action.request.url);
  return nullptr;
}

// Runs on the main thread, one command at a time. A line that does not parse is skipped without an
// error but still counted, so the number reported to commandsRan follows the lines handled, not
// the commands carried out.
void StudioAppDelegate::commandDispatcher(const std::string& name, const nlohmann::json& arguments) {
  CORVEL_ASSERT_MAIN_THREAD();
  if (auto command = commands::parseHostCommand(name, arguments)) {
    // The overload is picked from the command's type, so adding a type to the parsed set without
    // an `execute` for it does not compile.
    std::visit([this](const auto& parsed) { execute(parsed); }, *command);
  }
  if (services_.commandsRan) services_.commandsRan(++commandsRun_);
}

void StudioAppDelegate::execute(const commands::ShowSubtitleCommand& command) {
  // The host's unsigned sequence number keeps its bits; only equality and 0 matter to the card.
  subOverlay->showSubtitle(command.speaker, command.vi, command.en, command.dragMode,
                           static_cast<std::int64_t>(command.seq));
}

void StudioAppDelegate::execute(const commands::ClearSubtitleCommand&) { subOverlay->clearSubtitle(); }

void StudioAppDelegate::execute(const commands::HideSubtitleCommand&) { subOverlay->hideSubtitle(); }

void StudioAppDelegate::execute(const commands::ConfigOverlayCommand& command) {
  subOverlay->applyConfig(command);
}

void StudioAppDelegate::execute(const commands::SetDragModeCommand& command) {
  subOverlay->setDragMode(command.enabled);
}

void StudioAppDelegate::execute(const commands::SetRoiGuideCommand& command) {
  roiGuide->setGuide(command.visible, command.region, command.label);
}

void StudioAppDelegate::execute(const commands::FlashRoiGuideCommand& command) {
  roiGuide->flash(command.durationMs, command.label, command.region);
}

// Picks where the user selects a region. Without a preference for the player, selection starts at
// once with the given window id. Otherwise the order is: inside the player's video if it has
// bounds, after opening the player if that is asked for and an address exists, in the page's
// calibrator for the purpose "subtitle", and last in the ordinary selector.
void StudioAppDelegate::execute(const commands::SelectRoiCommand& command) {
  // The guide is taken down first on all paths, so that the old region's frame is not shown during
  // the new selection.
  roiGuide->setGuide(/*visible=*/false, std::nullopt, std::nullopt);
  if (!command.preferPs5Player) {
    roiSelector->beginSelection(command.purpose, command.currentRoi, command.targetWindowId,
                                command.fromStudioUi);
    return;
  }
  if (const auto videoBounds = ps5Player->bringToFrontAndReportVideoBounds()) {
    roiSelector->beginSelectionInRect(command.purpose, command.currentRoi, *videoBounds);
    return;
  }
  if (command.autoOpenPs5Player) {
    if (const auto address = player::playerPageAddress(studioUrl)) {
      ps5Player->open(*address);
      const std::weak_ptr<StudioAppDelegate> weakSelf = weak_from_this();
      // Gives the player 280 ms to come up before its bounds are asked for again. The command is
      // captured by copy, because the reference passed in does not last until then.
      application_.queue().asyncAfter(std::chrono::milliseconds(280), [weakSelf, command] {
        if (const auto self = weakSelf.lock()) self->recheckPlayerForSelection(command);
      });
      return;
    }
  }
  if (command.purpose == "subtitle") {
    if (webView) webView->evaluateJavaScript(kOpenRoiCalibratorScript);
    return;
  }
  roiSelector->beginSelection(command.purpose, command.currentRoi, command.targetWindowId,
                              command.fromStudioUi);
}

// The second and last try: if the player still has no video bounds, selection falls back to the
// ordinary selector without waiting again. It passes 0 as the window id there, not the command's
// own.
void StudioAppDelegate::recheckPlayerForSelection(const commands::SelectRoiCommand& command) {
  if (const auto videoBounds = ps5Player->bringToFrontAndReportVideoBounds()) {
    roiSelector->beginSelectionInRect(command.purpose, command.currentRoi, *videoBounds);
  } else {
    roiSelector->beginSelection(command.purpose, command.currentRoi, 0, command.fromStudioUi);
  }
}

void StudioAppDelegate::execute(const commands::ShowQuickPopupCommand& command) {
  quickPopup->show(command.vi, command.x, command.y);
}

void StudioAppDelegate::execute(const commands::HideQuickPopupCommand&) {
  // The host asked for this itself, so it is not told of a dismissal.
  quickPopup->hide(/*notify=*/false);
}

void StudioAppDelegate::execute(const commands::ShowMenuOverlayCommand& command) {
  menuOverlay->show(command.boxes);
}

void StudioAppDelegate::execute(const commands::HideMenuOverlayCommand&) {
  menuOverlay->hide(/*notify=*/false);
}

void StudioAppDelegate::execute(const commands::ShowScreenArCommand& command) {
  screenArOverlay->show(command.surfaces, command.excludeCapture);
}

void StudioAppDelegate::execute(const commands::HideScreenArCommand&) { screenArOverlay->hide(); }

// The target window is set on each command, but bounds are passed on only when the action carries
// some; a command without them makes no bounds call.
void StudioAppDelegate::execute(const commands::SetExternalScreenArBoundsCommand& command) {
  const commands::ExternalBoundsAction action = commands::externalBoundsAction(command);
  screenArOverlay->setExternalTargetWindow(action.targetWindowId);
  if (action.hostBounds) screenArOverlay->setExternalHostBounds(action.hostBounds);
}

void StudioAppDelegate::execute(const commands::OpenPs5PlayerCommand& command) {
  // Sharpness is set before the player opens, so its first frames can already use it. If no player
  // address can be formed from the studio's URL, the level is still set but nothing opens.
  if (command.sharpness) ps5Player->setSharpness(*command.sharpness);
  if (const std::optional<platform::Url> page = player::playerPageAddress(studioUrl)) ps5Player->open(*page);
}

void StudioAppDelegate::execute(const commands::SetPlayerSharpnessCommand& command) {
  // A command without a level leaves the current sharpness alone.
  if (command.level) ps5Player->setSharpness(*command.level);
}

void StudioAppDelegate::execute(const commands::ClosePs5PlayerCommand&) {
  // Unlike closing the main window, a close asked for by the host does not suppress the player's
  // event.
  ps5Player->closePlayer(/*suppressEvent=*/false);
}

void StudioAppDelegate::execute(const commands::OpenRoiCalibratorCommand&) {
  if (webView) webView->evaluateJavaScript(kOpenRoiCalibratorScript);
}

void StudioAppDelegate::execute(const commands::UpdateHotkeysCommand& command) {
  // Passes the same `hotKeyRefs` that launch filled with the default bindings, so the
  // registrations made so far are at hand when the new ones are set.
  devices::registerHotKeys(hotKeyRefs, command.bindings, *services_.hotKeys);
}

void StudioAppDelegate::execute(const commands::SynthAppleTtsCommand& command) {
  appleTtsSynth->synthesize(command.reqId, command.text, command.rate);
}

void StudioAppDelegate::execute(const commands::PlayTtsClipCommand& command) {
  ttsPlayer->play(command.clipId, command.lane, command.flush, command.duckOthers, command.b64,
                  command.volume);
}

void StudioAppDelegate::execute(const commands::StopTtsCommand& command) {
  // stopTtsAction turns the command into one of three cases. The lane in the action is used by the
  // first two and ignored when everything stops.
  const commands::StopTtsAction action = commands::stopTtsAction(command);
  switch (action.kind) {
    case commands::StopTtsAction::Kind::lane:
      ttsPlayer->stopLane(action.lane);
      break;
    case commands::StopTtsAction::Kind::allExceptLane:
      ttsPlayer->stopAllExceptLane(action.lane);
      break;
    case commands::StopTtsAction::Kind::all:
      ttsPlayer->stopAll();
      break;
  }
}

void StudioAppDelegate::execute(const commands::SetDisplayAwakeCommand& command) {
  displayAwake.setLevel(command.level, command.reason);
}

void StudioAppDelegate::execute(const commands::QuitCommand&) {
  displayAwake.release();
  // Stopping the clips here reports each one as done before the application ends; the clip
  // player's destructor would silence them without a report.
  ttsPlayer->stopAll();
  application_.terminate();
}

}  // namespace studio
