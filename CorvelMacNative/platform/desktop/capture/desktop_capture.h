// The desktop backend's capture roles, made on first use and kept for the process: the X
// server's screen capture and window list, and the V4L2 cameras and capture cards with the
// sound server's microphones.
#pragma once

#include "CorvelMacNative/platform/api/capture/capture_devices.h"
#include "CorvelMacNative/platform/api/capture/screen_capture.h"
#include "CorvelMacNative/platform/api/windows/window_server.h"

namespace platform::desktop {

ScreenCapture& desktopScreenCapture();
WindowServer& desktopWindowServer();
CaptureDevices& desktopCaptureDevices();

}  // namespace platform::desktop
