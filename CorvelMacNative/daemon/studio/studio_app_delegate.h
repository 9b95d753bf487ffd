// The daemon's application delegate: owns the daemon's long-lived objects, opens the Studio
// window at launch, installs the hot keys, starts the standard-input reader and carries out the
// host's commands on the main thread. It is also the Studio window's delegate and its web view's
// navigation and UI delegate.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvelMacNative/daemon/commands/host_commands.h"
#include "CorvelMacNative/daemon/devices/display_awake_manager.h"
#include "CorvelMacNative/daemon/devices/gamepad_monitor.h"
#include "CorvelMacNative/daemon/player/ps5_player_window_controller.h"
#include "CorvelMacNative/daemon/speech/apple_speech_ram_synthesizer.h"
#include "CorvelMacNative/daemon/speech/tts_audio_playback_manager.h"
#include "CorvelMacNative/overlays/menu_overlay.h"
#include "CorvelMacNative/overlays/quick_popup.h"
#include "CorvelMacNative/overlays/roi_guide.h"
#include "CorvelMacNative/overlays/roi_selector.h"
#include "CorvelMacNative/overlays/screen_ar_overlay.h"
#include "CorvelMacNative/overlays/subtitle_card.h"
#include "CorvelMacNative/platform/api/audio/audio_player.h"
#include "CorvelMacNative/platform/api/audio/speech_synthesizer.h"
#include "CorvelMacNative/platform/api/system/hot_keys.h"
#include "CorvelMacNative/platform/api/system/power_assertions.h"
#include "CorvelMacNative/platform/api/text/url.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/web_view.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/api/windows/window_server.h"

namespace studio {

// What the delegate reaches outside itself; tests hand in their own.
struct DaemonServices {
  platform::HotKeyRegistry* hotKeys = &platform::HotKeyRegistry::shared();
  platform::PowerAssertions* power = &platform::PowerAssertions::shared();
  int commandInput = STDIN_FILENO;
  std::string programPath;  // empty: the running executable
  platform::AudioPlayerFactory* audioPlayers = &platform::AudioPlayerFactory::shared();
  platform::SpeechEngine* speech = &platform::SpeechEngine::shared();
  platform::GameControllers* controllers = &platform::GameControllers::shared();
  // Called on the main thread with the number of host commands run so far: once with 0 when
  // the launch is done, then after each command (scripted input of the scene waits on it).
  std::function<void(std::uint64_t)> commandsRan;
  // The window list the region selector finds game windows in.
  platform::WindowServer* windowServer = &platform::systemWindowServer();
  // The console player's clock, GPU, display links and activities.
  player::PlayerServices player;
};

class StudioAppDelegate final : public platform::ApplicationDelegate,
                                public platform::WindowDelegate,
                                public platform::NavigationDelegate,
                                public platform::UiDelegate,
                                public std::enable_shared_from_this<StudioAppDelegate> {
 public:
  StudioAppDelegate(platform::Url studioUrl, platform::Application& application,
                    DaemonServices services = {});
  ~StudioAppDelegate() override;
  StudioAppDelegate(const StudioAppDelegate&) = delete;
  StudioAppDelegate& operator=(const StudioAppDelegate&) = delete;

  // Application.
  void applicationDidFinishLaunching() override;
  bool applicationShouldTerminateAfterLastWindowClosed() override { return true; }
  // The screen AR overlay over the player shows only while the application is active.
  void applicationDidBecomeActive() override { screenArOverlay->setAppIsActive(true); }
  void applicationDidResignActive() override { screenArOverlay->setAppIsActive(false); }
  void applicationWillTerminate() override;

  // Studio window (notifications about other windows are ignored).
  void windowWillClose(platform::Window& window) override;
  void windowDidBecomeMain(platform::Window& window) override;
  void windowDidResignMain(platform::Window& window) override;
  void windowDidMiniaturize(platform::Window& window) override;
  void windowDidDeminiaturize(platform::Window& window) override;

  // Studio page navigation.
  void decidePolicyForNavigationAction(platform::WebView&, const platform::NavigationAction& action,
                                       std::function<void(platform::NavigationPolicy)> decision) override;
  void decidePolicyForNavigationResponse(platform::WebView&, const platform::NavigationResponse& response,
                                         std::function<void(platform::NavigationPolicy)> decision) override;
  void didFinishNavigation(platform::WebView&) override;
  std::shared_ptr<platform::WebView> createWebView(platform::WebView&, const platform::WebViewConfiguration&,
                                                   const platform::NavigationAction& action,
                                                   const platform::WindowFeatures&) override;

  // The Studio page's alert, confirmation and file chooser; a sub-frame's are answered at once
  // (no confirmation, no files) without a panel.
  void runJavaScriptAlertPanel(platform::WebView&, const std::string& message,
                               const platform::FrameInfo& frame, std::function<void()> completion) override;
  void runJavaScriptConfirmPanel(platform::WebView&, const std::string& message,
                                 const platform::FrameInfo& frame,
                                 std::function<void(bool)> completion) override;
  void runOpenPanel(platform::WebView&, const platform::OpenPanelParameters& parameters,
                    const platform::FrameInfo& frame,
                    std::function<void(std::optional<std::vector<platform::Url>>)> completion) override;

  // The host's save panel: reports the chosen path, or that the user cancelled, as
  // "save_file_panel_done". As a sheet on the Studio window when that is visible, else modal.
  void presentSaveFilePanel(std::int64_t reqId, const std::string& defaultName, const std::string& title,
                            const std::string& directory);

  // Runs one host command; main thread only.
  void commandDispatcher(const std::string& name, const nlohmann::json& arguments);

  // The player's video rectangle changed (nothing: no video). It counts as the overlays' host
  // bounds only when at least 200 x 120.
  void onVideoBoundsChanged(std::optional<platform::Rect> bounds);
  // The player's popover, overlay suppression and full-screen HUD band, for the screen AR overlay.
  void onPopoverVisibilityChanged(bool open) { screenArOverlay->setOccludedByPopover(open); }
  void onPlayerOverlaySuppressedChanged(bool suppressed) {
    screenArOverlay->setSuppressedByPlayerWindow(suppressed);
  }
  void onFullscreenHudTopInsetChanged(double inset) { screenArOverlay->setFullscreenTopHudInset(inset); }
  // The user closed the player window: the player's flags are dropped from the screen AR
  // overlay and the host learns it.
  void handlePlayerClosedByUser();
  // The player window became visible or hidden (visible, not minimised, not occluded).
  void onPlayerLiveStateChanged(bool visible);
  // Hands the page's pause function the current state when it changed (or the page reloaded).
  void updateStudioAnimationPause();

  // Waits until the standard-input reader has reached the end of its input (tests).
  void waitForCommandReader();

  const platform::Url studioUrl;
  std::shared_ptr<platform::Window> mainWindow;
  std::shared_ptr<platform::WebView> webView;
  // Owned objects, made in this order.
  std::shared_ptr<overlays::SubtitleOverlayPanelController> subOverlay;
  const std::shared_ptr<overlays::MenuOverlayPanelController> menuOverlay;
  const std::shared_ptr<overlays::ScreenArOverlayPanelController> screenArOverlay;
  const std::shared_ptr<overlays::RoiSelectorController> roiSelector;
  const std::shared_ptr<overlays::RoiGuideOverlayController> roiGuide;
  const std::shared_ptr<overlays::QuickRoiPopupPanelController> quickPopup;
  const std::shared_ptr<player::Ps5PlayerWindowController> ps5Player;
  const std::shared_ptr<speech::TtsAudioPlaybackManager> ttsPlayer;
  const std::shared_ptr<speech::AppleSpeechRamSynthesizer> appleTtsSynth;
  devices::MacGamepadMonitor gamepadMonitor;
  devices::MacDisplayAwakeManager displayAwake;
  std::vector<platform::HotKeyRef> hotKeyRefs;
  bool isPlayerWindowVisible = false;
  bool isStudioWindowActive = true;
  std::optional<bool> lastStudioAnimPaused;

 private:
  void applyApplicationIcon();
  std::shared_ptr<platform::Menu> makeMainMenu() const;
  void createStudioWindow();
  void startCommandReader();
  void installPlayerCallbacks();
  void connectOverlayReports();
  bool isMainWindow(const platform::Window& window) const { return mainWindow.get() == &window; }
  void openInBrowser(const platform::Url& url);
  // A region selection started on a screen: that screen becomes the preferred one of the
  // guide, the card and the popup, none of which moves now.
  void onScreenSelected(const platform::Rect& screenFrame);

  // The re-check 0.28 s after opening the player for a selection.
  void recheckPlayerForSelection(const commands::SelectRoiCommand& command);

  // One per command of the table. The empty ones belong to parts this build does not have
  // yet: their commands are read with every key and then do nothing.
  void execute(const commands::ShowSubtitleCommand& command);
  void execute(const commands::ClearSubtitleCommand&);
  void execute(const commands::HideSubtitleCommand&);
  void execute(const commands::ConfigOverlayCommand& command);
  void execute(const commands::SetDragModeCommand& command);
  void execute(const commands::SetRoiGuideCommand& command);
  void execute(const commands::FlashRoiGuideCommand& command);
  void execute(const commands::SelectRoiCommand& command);
  void execute(const commands::ShowQuickPopupCommand& command);
  void execute(const commands::HideQuickPopupCommand&);
  void execute(const commands::OpenPs5PlayerCommand& command);
  void execute(const commands::SetPlayerSharpnessCommand& command);
  void execute(const commands::OpenRoiCalibratorCommand&);
  void execute(const commands::ClosePs5PlayerCommand&);
  void execute(const commands::OpenPathCommand& command);
  void execute(const commands::SaveFilePanelCommand& command);
  void execute(const commands::ShowMenuOverlayCommand& command);
  void execute(const commands::HideMenuOverlayCommand&);
  void execute(const commands::ShowScreenArCommand& command);
  void execute(const commands::HideScreenArCommand&);
  void execute(const commands::SetExternalScreenArBoundsCommand& command);
  void execute(const commands::UpdateHotkeysCommand& command);
  void execute(const commands::SynthAppleTtsCommand& command);
  void execute(const commands::PlayTtsClipCommand& command);
  void execute(const commands::StopTtsCommand& command);
  void execute(const commands::SetDisplayAwakeCommand& command);
  void execute(const commands::QuitCommand&);

  platform::Application& application_;
  DaemonServices services_;
  std::thread commandReader_;
  std::uint64_t commandsRun_ = 0;
};

}  // namespace studio
