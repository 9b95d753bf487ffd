// The desktop's capture roles: the X server's window list and screen capture, V4L2 cameras and
// capture cards with the sound server's microphones, both permissions granted (nothing asks on
// X11), and the other applications with windows on the display.
#include "CorvelMacNative/platform/desktop/capture/desktop_capture.h"
#include "CorvelMacNative/platform/desktop/desktop_backend.h"

namespace platform::desktop {

void addDesktopCaptureRoles(BackendRoles& roles) {
  roles.windowServer = &desktopWindowServer;
  roles.screenCapture = &desktopScreenCapture;
  roles.captureDevices = &desktopCaptureDevices;
  roles.permissions = &desktopPermissions;
  roles.runningApplications = &desktopRunningApplications;
}

}  // namespace platform::desktop
