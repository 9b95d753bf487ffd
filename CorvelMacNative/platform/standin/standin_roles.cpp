/*
 * Builds a backend whose roles are answered from the active scene or by simple in-process models.
 * standInRoles() only fills a table with function pointers, so no role's object exists until the
 * program first asks for it. Shared services such as the pasteboard and the window server are
 * function-local statics: the first call reads the scene for their constructor arguments, and
 * later calls return the same object. Web engines and paced input are instead made anew for each
 * caller. SceneErrors caught here end the process.
 */
#include "CorvelMacNative/platform/standin/standin_roles.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "CorvelMacNative/platform/api/audio/speech_synthesizer_espeak.h"
#include "CorvelMacNative/platform/api/controllers/game_controllers_model.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/system/pasteboard.h"
#include "CorvelMacNative/platform/api/system/permissions.h"
#include "CorvelMacNative/platform/api/system/workspace.h"
#include "CorvelMacNative/platform/api/windows/dialogs.h"
#include "CorvelMacNative/platform/api/windows/window_system.h"
#include "CorvelMacNative/platform/standin/audio_player_stand_in.h"
#include "CorvelMacNative/platform/standin/display_link_stand_in.h"
#include "CorvelMacNative/platform/standin/game_controllers_scene.h"
#include "CorvelMacNative/platform/standin/gpu_stand_in.h"
#include "CorvelMacNative/platform/standin/hot_keys_stand_in.h"
#include "CorvelMacNative/platform/standin/model_pasteboard.h"
#include "CorvelMacNative/platform/standin/power_assertions_stand_in.h"
#include "CorvelMacNative/platform/standin/process_activity_stand_in.h"
#include "CorvelMacNative/platform/standin/scene.h"
#include "CorvelMacNative/platform/standin/scene_capture_devices.h"
#include "CorvelMacNative/platform/standin/scene_desktop.h"
#include "CorvelMacNative/platform/standin/scene_screen_capture.h"
#include "CorvelMacNative/platform/standin/scene_window_server.h"
#include "CorvelMacNative/platform/standin/screen_renderer.h"
#include "CorvelMacNative/platform/standin/scripted_input.h"
#include "CorvelMacNative/platform/standin/web_engine_stand_in.h"

namespace platform {

namespace {

// A malformed section of the scene ends the program as a malformed scene file does.
[[noreturn]] void sceneSectionError(const SceneError& error) {
  std::fprintf(stderr, "CorvelMacNative: scene file: %s\n", error.what());
  // _Exit runs no exit handlers or static destructors and need not flush stdio, so all open output
  // streams are flushed by hand first.
  std::fflush(nullptr);
  std::_Exit(2);
}

// Kept at namespace scope because the role functions take no argument for it. gameControllers()
// reads it once, during its first call, so a value stored after that has no effect.
std::unique_ptr<GameControllers> (*systemControllersMaker)() = nullptr;

std::vector<Display> screens() { return activeScene().displays; }

// Builds a new list from the desktop on each call, so a caller's copy does not follow later
// changes to the applications.
std::vector<RunningApplication> runningApplications() {
  std::vector<RunningApplication> running;
  for (const SceneApplication& app : activeSceneDesktop()->applications) {
    running.push_back({app.pid, app.name, app.bundleIdentifier});
  }
  return running;
}

Permissions& permissions() {
  static Permissions permissions(activeScene().permissions);
  return permissions;
}

Pasteboard& pasteboard() {
  static ModelPasteboard pasteboard;
  return pasteboard;
}

// Nothing is launched; every launch succeeds.
class ModelWorkspaceLauncher final : public WorkspaceLauncher {
 public:
  bool openUrl(const Url&) override { return true; }
  bool openPath(const std::string&) override { return true; }
  void activate(const RunningApplication&, bool) override {}
};

WorkspaceLauncher& workspace() {
  static ModelWorkspaceLauncher launcher;
  return launcher;
}

// No user to ask: an alert answers with its first button, a panel is cancelled.
class ModelDialogPresenter final : public DialogPresenter {
 public:
  DialogAnswer present(const PresentedDialog& dialog) override {
    DialogAnswer answer;
    // Other kinds return the default-constructed answer, so a change to DialogAnswer's defaults
    // also changes what panels report here.
    if (dialog.kind == DialogKind::alert) answer.response = kAlertFirstButton;
    return answer;
  }
};

DialogPresenter& dialogs() {
  static ModelDialogPresenter presenter;
  return presenter;
}

// The caller owns the engine, which keeps a reference to the view; the view must therefore outlive
// it.
std::unique_ptr<WebEngine> webEngine(WebView& view) { return std::make_unique<StandInWebEngine>(view); }

// The model is the whole screen: no native peers.
class ModelWindowSystem final : public WindowSystem {
 public:
  // A null peer is the normal result here, so callers have to accept a window without one.
  std::unique_ptr<WindowPeer> makePeer(Window&) override { return nullptr; }
};

WindowSystem& windowSystem() {
  static ModelWindowSystem system;
  return system;
}

WindowServer& windowServer() {
  // The lambda runs once, while the static is initialised. A missing or null "windowServer"
  // section gives false without any parsing; otherwise "listMissing" decides, with false as its
  // default.
  static SceneWindowServer server(activeSceneDesktop(), [] {
    const nlohmann::json& document = activeScene().document;
    const auto section = document.find("windowServer");
    if (section == document.end() || section->is_null()) return false;
    try {
      return sceneBool(*section, "listMissing", false, "windowServer");
    } catch (const SceneError& error) {
      // Being [[noreturn]], this call lets the lambda end without a return value after the catch.
      sceneSectionError(error);
    }
  }());
  return server;
}

ScreenCapture& screenCapture() {
  // Initialising through a lambda lets the SceneError be caught around the parsing alone. The
  // object is returned as a prvalue, so it is constructed directly in the static and needs no
  // move.
  static SceneScreenCapture capture = [] {
    ScreenCaptureBehaviour behaviour;
    try {
      behaviour = ScreenCaptureBehaviour::fromScene(activeScene());
    } catch (const SceneError& error) {
      sceneSectionError(error);
    }
    return SceneScreenCapture(activeSceneDesktop(), activeScene().permissions.screenRecording,
                              activeScene().osVersion, realClock(), behaviour);
  }();
  return capture;
}

CaptureDevices& captureDevices() {
  static SceneCaptureDevices devices = [] {
    std::vector<SceneCaptureDevice> scene;
    try {
      scene = SceneCaptureDevice::fromScene(activeScene());
    } catch (const SceneError& error) {
      sceneSectionError(error);
    }
    // The parsed list is moved in, since this lambda runs once and has no further use for it.
    return SceneCaptureDevices(std::move(scene), activeScene().osVersion);
  }();
  return devices;
}

HotKeyRegistry& hotKeys() {
  static StandInHotKeyRegistry registry;
  return registry;
}

PowerAssertions& powerAssertions() {
  static StandInPowerAssertions assertions;
  return assertions;
}

ProcessActivities& processActivities() {
  static StandInProcessActivities activities;
  return activities;
}

// The screens refresh at 60 Hz.
DisplayLinks& displayLinks() {
  // One second is 1,000,000,000 ns; divided by 60 that is 16,666,666.67, rounded up to 16,666,667.
  static StandInDisplayLinks links(std::chrono::nanoseconds(16'666'667));
  return links;
}

GpuSystem& gpu() {
  static StandInGpu gpu;
  return gpu;
}

// Players on the real clock.
AudioPlayerFactory& audioPlayers() {
  static StandInAudioPlayers players;
  return players;
}

SpeechEngine& speech() { return EspeakSpeechEngine::instance(); }

// Picks the source once, in a fixed order: the scene's "gamepads", then the maker given to
// standInRoles(), then an empty model. The key's presence alone decides, so "gamepads": null still
// selects the scene, whereas a null "windowServer" counts as absent.
GameControllers& gameControllers() {
  static const std::unique_ptr<GameControllers> controllers = []() -> std::unique_ptr<GameControllers> {
    const nlohmann::json& document = activeScene().document;
    if (const auto section = document.find("gamepads"); section != document.end()) {
      return std::make_unique<SceneGameControllers>(*section, MainQueue::shared());
    }
    if (systemControllersMaker) return systemControllersMaker();
    return std::make_unique<ModelGameControllers>();
  }();
  return *controllers;
}

// Parses the script again for each call, so every returned object starts at the first step. The
// application is held by reference and must outlive the result.
std::unique_ptr<PacedInput> pacedInput(Application& application) {
  try {
    return std::make_unique<ScriptedInput>(application, parseScriptedInput(activeScene().document));
  } catch (const SceneError& error) {
    sceneSectionError(error);
  }
}

std::optional<Bitmap> screenImage(const Application& application, const Display& screen) {
  return renderScreen(application, screen);
}

}  // namespace

// The maker is stored before the table is returned, so it is in place before any role can be
// called through that table. Calling this again replaces the maker, but not controllers that
// gameControllers() has already made.
BackendRoles standInRoles(std::unique_ptr<GameControllers> (*systemControllers)()) {
  systemControllersMaker = systemControllers;
  BackendRoles roles;
  roles.name = "headless";
  // Reads the version at each call rather than now, so filling the table does not touch the scene.
  roles.systemVersion = [] { return activeScene().osVersion; };
  roles.screens = &screens;
  roles.runningApplications = &runningApplications;
  roles.permissions = &permissions;
  roles.pasteboard = &pasteboard;
  roles.workspace = &workspace;
  roles.dialogs = &dialogs;
  roles.webEngine = &webEngine;
  roles.windowSystem = &windowSystem;
  roles.windowServer = &windowServer;
  roles.screenCapture = &screenCapture;
  roles.captureDevices = &captureDevices;
  roles.hotKeys = &hotKeys;
  roles.powerAssertions = &powerAssertions;
  roles.processActivities = &processActivities;
  roles.displayLinks = &displayLinks;
  roles.gpu = &gpu;
  roles.audioPlayers = &audioPlayers;
  roles.speech = &speech;
  roles.gameControllers = &gameControllers;
  roles.pacedInput = &pacedInput;
  roles.screenImage = &screenImage;
  return roles;
}

}  // namespace platform
