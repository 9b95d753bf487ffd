// The desktop backend's capture roles, made on first use and kept for the process: the X
// server's screen capture and window list, the V4L2 cameras and capture cards with the sound
// server's microphones, the permissions, and the other applications running on the desktop.
#pragma once

#include "CorvelMacNative/platform/api/capture/capture_devices.h"
#include "CorvelMacNative/platform/api/capture/screen_capture.h"
#include "CorvelMacNative/platform/api/system/permissions.h"
#include "CorvelMacNative/platform/api/system/workspace.h"
#include "CorvelMacNative/platform/api/windows/window_server.h"

namespace platform::desktop {

ScreenCapture& desktopScreenCapture();
WindowServer& desktopWindowServer();
CaptureDevices& desktopCaptureDevices();
// Screen recording and accessibility: an X11 session grants both to every client, so nothing is
// ever asked of the user.
Permissions& desktopPermissions();
// The other processes with top-level windows on the X display, once each, front to back by their
// frontmost window: pid, program name and window class; empty without an X server.
std::vector<RunningApplication> desktopRunningApplications();

}  // namespace platform::desktop
