#include "CorvelMacNative/platform/desktop/capture/desktop_capture.h"

#include "CorvelMacNative/platform/desktop/capture/desktop_capture_devices.h"
#include "CorvelMacNative/platform/desktop/capture/pulse_microphones.h"
#include "CorvelMacNative/platform/desktop/capture/v4l2_cameras.h"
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

}  // namespace platform::desktop
