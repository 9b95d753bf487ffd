/*
 * Gives the capture roles their objects. Each of the four accessors keeps a function-local static,
 * built on the first call and returned by reference afterwards, so state inside it carries over
 * between callers. The application list keeps nothing: each call opens its own X connection, walks
 * the window list once and closes the connection on return.
 */
#include "CorvelMacNative/platform/desktop/capture/desktop_capture.h"

#include <unistd.h>

#include <set>

#include "CorvelMacNative/platform/desktop/capture/desktop_capture_devices.h"
#include "CorvelMacNative/platform/desktop/capture/pulse_microphones.h"
#include "CorvelMacNative/platform/desktop/capture/v4l2_cameras.h"
#include "CorvelMacNative/platform/desktop/capture/x_desktop.h"
#include "CorvelMacNative/platform/desktop/capture/x_screen_capture.h"
#include "CorvelMacNative/platform/desktop/capture/x_window_server.h"

namespace platform::desktop {

ScreenCapture& desktopScreenCapture() {
  static XScreenCapture capture;
  return capture;
}

WindowServer& desktopWindowServer() {
  static XWindowServer windows;
  return windows;
}

CaptureDevices& desktopCaptureDevices() {
  static DesktopCaptureDevices devices(
      {std::make_shared<V4l2Cameras>(), std::make_shared<PulseMicrophones>()});
  return devices;
}

Permissions& desktopPermissions() {
  static Permissions permissions(PermissionSettings{.screenRecording = true, .accessibility = true});
  return permissions;
}

std::vector<RunningApplication> desktopRunningApplications() {
  std::vector<RunningApplication> running;
  std::unique_ptr<XConnection> connection = XConnection::open();
  if (!connection) return running;
  // Our own pid counts as already seen, which leaves this program out of the list.
  std::set<std::int32_t> seen{static_cast<std::int32_t>(::getpid())};
  for (const XWindowEntry& entry : listXWindows(*connection)) {
    // The first window of a pid decides its place: pids 40, 7, 40 give 40, then 7.
    if (entry.pid <= 0 || !seen.insert(entry.pid).second) continue;
    running.push_back({entry.pid, entry.ownerName, entry.windowClass});
  }
  return running;
}

}  // namespace platform::desktop
