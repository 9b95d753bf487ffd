/*
 * Keeps the table of functions that the chosen backend installed and answers the program's
 * requests for system services through it. An accessor names a member of the table; role() fetches
 * the function pointer through backendRoles(), ends the process when the backend or that role is
 * absent, and otherwise returns the pointer for the accessor to call. Installation must therefore
 * come before the first accessor call, and an accessor never returns a substitute for a missing
 * role.
 */
#include "CorvelMacNative/platform/api/backend_roles.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "CorvelMacNative/platform/api/audio/audio_player.h"
#include "CorvelMacNative/platform/api/audio/speech_synthesizer.h"
#include "CorvelMacNative/platform/api/capture/capture_devices.h"
#include "CorvelMacNative/platform/api/capture/screen_capture.h"
#include "CorvelMacNative/platform/api/controllers/game_controllers.h"
#include "CorvelMacNative/platform/api/gpu/gpu.h"
#include "CorvelMacNative/platform/api/runloop/main_thread.h"
#include "CorvelMacNative/platform/api/system/hot_keys.h"
#include "CorvelMacNative/platform/api/system/pasteboard.h"
#include "CorvelMacNative/platform/api/system/permissions.h"
#include "CorvelMacNative/platform/api/system/power_assertions.h"
#include "CorvelMacNative/platform/api/system/process_activity.h"
#include "CorvelMacNative/platform/api/system/workspace.h"
#include "CorvelMacNative/platform/api/windows/dialogs.h"
#include "CorvelMacNative/platform/api/windows/display_link.h"
#include "CorvelMacNative/platform/api/windows/web_view.h"
#include "CorvelMacNative/platform/api/windows/window_server.h"
#include "CorvelMacNative/platform/api/windows/window_system.h"

namespace platform {

namespace {

BackendRoles installedRoles;
// Separate from the table so that its release store and acquire load order the plain copy of
// installedRoles: a thread that reads true also sees the whole table.
std::atomic<bool> installed{false};

[[noreturn]] void endProcess(const std::string& what) {
  const std::string line = "CorvelMacNative: " + what + "\n";
  // Writes straight to the descriptor, since _Exit() does not promise to flush stdio buffers. The
  // result is ignored because the process ends either way.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  // Skips static destructors and atexit handlers, so no other object's cleanup runs; the exit
  // status is 2.
  std::_Exit(2);
}

// The role `member` of the installed backend, which must have it.
template <typename Function>
Function role(Function BackendRoles::*member, const char* name) {
  const BackendRoles& roles = backendRoles();
  Function function = roles.*member;
  if (function == nullptr) endProcess(std::string("the ") + roles.name + " platform has no " + name);
  return function;
}

}  // namespace

void installBackendRoles(const BackendRoles& roles) {
  // The copy must be finished before the flag is stored. It takes no lock, so installing again
  // while another thread reads the roles would be a data race.
  installedRoles = roles;
  installed.store(true, std::memory_order_release);
}

const BackendRoles& backendRoles() {
  if (!installed.load(std::memory_order_acquire)) endProcess("no platform backend installed");
  return installedRoles;
}

OsVersion systemVersion() { return role(&BackendRoles::systemVersion, "system version")(); }

std::vector<Display> systemScreens() { return role(&BackendRoles::screens, "screens")(); }

std::vector<RunningApplication> systemRunningApplications() {
  return role(&BackendRoles::runningApplications, "running applications")();
}

Permissions& systemPermissions() { return role(&BackendRoles::permissions, "permissions")(); }

Pasteboard& Pasteboard::general() {
  // Checked before the lookup, so a call from a wrong thread is caught here whichever backend is
  // installed.
  CORVEL_ASSERT_MAIN_THREAD();
  return role(&BackendRoles::pasteboard, "pasteboard")();
}

WorkspaceLauncher& systemWorkspaceLauncher() { return role(&BackendRoles::workspace, "workspace")(); }

// Unlike the accessors that return a reference to a shared instance, this passes ownership of the
// engine to the caller and forwards the view it is made for.
std::unique_ptr<WebEngine> makeWebEngine(WebView& view) {
  return role(&BackendRoles::webEngine, "web engine")(view);
}

DialogPresenter& systemDialogPresenter() { return role(&BackendRoles::dialogs, "dialogs")(); }

WindowSystem& systemWindowSystem() { return role(&BackendRoles::windowSystem, "window system")(); }

WindowServer& systemWindowServer() { return role(&BackendRoles::windowServer, "window server")(); }

ScreenCapture& systemScreenCapture() { return role(&BackendRoles::screenCapture, "screen capture")(); }

CaptureDevices& systemCaptureDevices() { return role(&BackendRoles::captureDevices, "capture devices")(); }

HotKeyRegistry& HotKeyRegistry::shared() { return role(&BackendRoles::hotKeys, "hot keys")(); }

PowerAssertions& PowerAssertions::shared() {
  return role(&BackendRoles::powerAssertions, "power assertions")();
}

ProcessActivities& ProcessActivities::shared() {
  return role(&BackendRoles::processActivities, "process activities")();
}

DisplayLinks& DisplayLinks::shared() { return role(&BackendRoles::displayLinks, "display links")(); }

GpuSystem& GpuSystem::shared() { return role(&BackendRoles::gpu, "GPU")(); }

// The interface's static accessor is defined here, beside the table, so callers of the interface
// need not know about backend roles.
AudioPlayerFactory& AudioPlayerFactory::shared() {
  return role(&BackendRoles::audioPlayers, "audio players")();
}

SpeechEngine& SpeechEngine::shared() { return role(&BackendRoles::speech, "speech engine")(); }

GameControllers& GameControllers::shared() {
  return role(&BackendRoles::gameControllers, "game controllers")();
}

}  // namespace platform
