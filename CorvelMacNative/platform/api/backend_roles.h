// Every role the program asks of the system, as one backend implements it. A backend fills one
// BackendRoles; platform/backend.h chooses which and installs it once, before anything asks for a
// role. Each role is a function giving the process's one instance, made on first use, so a role
// the program never asks for is never started.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/system/machine.h"

namespace platform {

class Application;
class AudioPlayerFactory;
class CaptureDevices;
class DialogPresenter;
class DisplayLinks;
class GameControllers;
class GpuSystem;
class HotKeyRegistry;
class Pasteboard;
class Permissions;
class PowerAssertions;
class ProcessActivities;
class ScreenCapture;
class SpeechEngine;
class WindowServer;
class WebEngine;
class WebView;
class WindowSystem;
class WorkspaceLauncher;
struct RunningApplication;

// Input a backend plays into the running application as the program works through its host
// commands (the stand-in's scripted input; a real desktop has none).
class PacedInput {
 public:
  virtual ~PacedInput() = default;
  // The program has run `commandsRun` host commands so far. Main thread.
  virtual void commandsRan(std::uint64_t commandsRun) = 0;
};

struct BackendRoles {
  const char* name = "";  // the CORVEL_PLATFORM value that picks this backend

  OsVersion (*systemVersion)() = nullptr;                              // the operating system's version
  std::vector<Display> (*screens)() = nullptr;                         // the displays, primary first
  std::vector<RunningApplication> (*runningApplications)() = nullptr;  // other applications, by pid
  Permissions& (*permissions)() = nullptr;                             // screen recording, accessibility
  Pasteboard& (*pasteboard)() = nullptr;                               // the general pasteboard
  WorkspaceLauncher& (*workspace)() = nullptr;                         // opening addresses and files
  DialogPresenter& (*dialogs)() = nullptr;                             // alerts and file panels
  std::unique_ptr<WebEngine> (*webEngine)(WebView& view) = nullptr;    // the engine of a new web view
  WindowSystem& (*windowSystem)() = nullptr;                           // native peers of our windows
  WindowServer& (*windowServer)() = nullptr;                           // every window on the screens
  ScreenCapture& (*screenCapture)() = nullptr;                         // screenshots and streams
  CaptureDevices& (*captureDevices)() = nullptr;                       // cameras and audio inputs
  HotKeyRegistry& (*hotKeys)() = nullptr;                              // global hot keys
  PowerAssertions& (*powerAssertions)() = nullptr;                     // keeping the display awake
  ProcessActivities& (*processActivities)() = nullptr;                 // opting out of app nap
  DisplayLinks& (*displayLinks)() = nullptr;                           // screen refresh ticks
  GpuSystem& (*gpu)() = nullptr;                                       // the GPU device and its layers
  AudioPlayerFactory& (*audioPlayers)() = nullptr;                     // playing sound clips
  SpeechEngine& (*speech)() = nullptr;                                 // system speech
  GameControllers& (*gameControllers)() = nullptr;                     // gamepads
  // Input paced by host commands for this application; null for none.
  std::unique_ptr<PacedInput> (*pacedInput)(Application& application) = nullptr;
  // The screen as the user sees it now, nothing when it cannot be had.
  std::optional<Bitmap> (*screenImage)(const Application& application, const Display& screen) = nullptr;
  // Runs the application's main queue until its stop() (a desktop's own event loop driving the
  // queue); null: the queue's own blocking run().
  void (*mainLoop)(Application& application) = nullptr;
};

// Installs the process's backend. Once, on the main thread, before any role is asked for; a
// role left null ends the process with a line naming it when asked for.
void installBackendRoles(const BackendRoles& roles);
// The installed backend; without one the process ends with a line saying so.
const BackendRoles& backendRoles();

// The operating system's version, the displays and the other running applications, as the
// backend answers them.
OsVersion systemVersion();
std::vector<Display> systemScreens();
std::vector<RunningApplication> systemRunningApplications();

}  // namespace platform
