// Process entry: picks the mode from the arguments and the environment, runs it and ends the
// process with its status.
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include <iostream>

#include "CorvelMacNative/capture/audio_capture_stream.h"
#include "CorvelMacNative/capture/camera_capture.h"
#include "CorvelMacNative/capture/camera_stream.h"
#include "CorvelMacNative/capture/device_listing.h"
#include "CorvelMacNative/capture/ocr_modes.h"
#include "CorvelMacNative/capture/permission_modes.h"
#include "CorvelMacNative/capture/screen_stream.h"
#include "CorvelMacNative/capture/system_audio_tap.h"
#include "CorvelMacNative/capture/window_capture.h"
#include "CorvelMacNative/capture/window_listing.h"
#include "CorvelMacNative/daemon/studio/studio_daemon.h"
#include "CorvelMacNative/mode_choice.h"
#include "CorvelMacNative/platform/api/system/permissions.h"
#include "CorvelMacNative/platform/backend.h"
#include "CorvelMacNative/shared/standard_streams.h"

namespace {

using namespace program;

// Runs the chosen mode on the calling (main) thread and returns its exit status. One line per
// mode, in the order of the selection.
int runMode(const CommandLineMode& mode) {
  // std::visit needs one return type from all handlers, so those that call a function without a
  // status return an explicit 0. A new alternative in CommandLineMode needs its own handler here.
  return std::visit(
      Overloaded{
          [](const CheckPermissionsMode&) { return checkPermissions(platform::systemPermissions()); },
          [](const RequestScreenPermissionMode&) {
            return requestScreenPermission(platform::systemPermissions());
          },
          [](const RequestAccessibilityPermissionMode&) {
            return requestAccessibilityPermission(platform::systemPermissions());
          },
          [](const ListWindowsMode&) {
            // The listing reports no status, so this mode ends with 0 whatever was found.
            capture::listWindows(capture::systemCaptureServices());
            return 0;
          },
          [](const ListCamerasMode&) {
            capture::listCameras(capture::systemDeviceServices());
            return 0;
          },
          [](const ListAudioInputsMode&) {
            capture::listAudioInputs(capture::systemDeviceServices());
            return 0;
          },
          [](const CaptureAudioStreamMode& m) {
            // deviceId is the raw argument text, handed on without a check; standard input goes
            // along with the server and the device services.
            return capture::runAudioCaptureStream(m.deviceId,
                                                  std::make_shared<capture::LiveCaptureAudioStreamServer>(),
                                                  capture::systemDeviceServices(), std::cin);
          },
          [](const CaptureStreamMode& m) {
            // The id has been through parseDeviceNumber, so text that is not a number arrives here
            // as 0.
            return capture::runScreenStream(m.id, std::make_shared<capture::LiveScreenStreamServer>(),
                                            capture::systemCaptureServices(), std::cin);
          },
          [](const CameraStreamMode& m) {
            // Height, fps and format have been parsed but not range-checked: they are 0, 60 and 0
            // when the option is absent or malformed, and a negative number arrives as given.
            // publishToRegion is true unless --no-shm was passed.
            return capture::runCameraStream(m.deviceId, m.height, m.fps, m.formatChoice, m.publishToRegion,
                                            std::make_shared<capture::LiveCameraStreamServer>(),
                                            capture::systemDeviceServices(), std::cin);
          },
          [](const OcrStreamMode&) {
            // Status 0 follows whenever the stream function returns, unlike the warm-up below,
            // which supplies its own status.
            capture::runOcrStream();
            return 0;
          },
          [](const WarmupOcrMode&) { return capture::runOcrWarmup(); },
          [](const CaptureWindowMode& m) {
            // As with the screen stream, a windowId of 0 can mean unreadable text as well as a
            // typed 0.
            return capture::runWindowCapture(m.windowId, m.outPath, capture::systemCaptureServices());
          },
          [](const CaptureCameraMode& m) {
            return capture::runCameraCapture(m.deviceId, m.outPath, capture::systemDeviceServices());
          },
          [](const OcrMode& m) { return capture::runOcrFile(m.imagePath, m.lang); },
          [](const AudioLoopbackMode&) {
            return capture::runAudioLoopback(std::make_shared<capture::SystemAudioTapper>(),
                                             capture::systemCaptureServices());
          },
          [](const DaemonMode& mode) -> int { studio::runStudioDaemon(mode.studioUrl); },
          [](const UsageMode&) {
            // Also reached when a mode's option lacks its values or the daemon has no usable
            // address, not just for unknown arguments. The usage line goes to standard error, and
            // status 1 marks the failure.
            shared::writeStderrLine(kUsageLine);
            return 1;
          },
      },
      mode);
}

// Runs the mode the process was started for and ends the process with its status; the daemon's
// status comes when its application loop returns.
void dispatchCommandLine(int argc, char** argv) {
  // The program's own name at argv[0] is copied too, so option values are counted from the
  // option's position and not from the start.
  const std::vector<std::string> arguments(argv, argv + argc);
  // std::exit flushes the C streams and runs static destructors but does not unwind the stack, so
  // locals such as arguments are never destroyed. Cleanup a mode depends on must finish before its
  // handler returns.
  std::exit(runMode(selectCommandLineMode(arguments, processEnvironment())));
}

}  // namespace

int main(int argc, char** argv) {
  // Runs ahead of the dispatch, so the backend is in place before selection parses a platform::Url
  // or a handler asks for the system permissions.
  platform::installBackend();
  dispatchCommandLine(argc, argv);
  return 0;
}
