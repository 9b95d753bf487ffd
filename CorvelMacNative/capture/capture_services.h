// The platform roles the screen capture modes work with, handed in as one set so that tests can
// give stand-ins on virtual time and the process gives its own.
#pragma once

#include <cstdint>

#include "CorvelMacNative/platform/api/capture/screen_capture.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/system/machine.h"
#include "CorvelMacNative/platform/api/windows/window_server.h"

namespace capture {

struct CaptureServices {
  platform::ScreenCapture& screenCapture;
  platform::WindowServer& windowServer;
  platform::Clock& clock;
  std::int32_t processId;
  platform::OsVersion osVersion;
};

// The process's own: its screen capture and window server, the real clock, its process id and
// the system version.
CaptureServices systemCaptureServices();

// The running applications a display capture leaves out: this process, and every application
// whose bundle identifier contains "tessavane" or whose name contains "tessavane" or
// "corvelmacnative" (letter case ignored).
std::vector<platform::ShareableApplication> ownApplications(const platform::ShareableContent& content,
                                                            std::int32_t processId);

// The first window of the content with this id, or null.
const platform::ShareableWindow* findWindow(const platform::ShareableContent& content,
                                            std::uint32_t windowId);

// A size in points truncated to whole pixels, at least 1 (a size that is not a number, or beyond
// any picture, keeps within 1 and 2^31 - 1).
std::int64_t truncatedPoints(double points);

}  // namespace capture
