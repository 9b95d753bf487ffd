// The screens of an X display: its RandR 1.5 monitors (what the user arranged, also monitors a
// program set with XRRSetMonitor, which GDK 3 does not list), the primary first, then in the
// server's order. Frames are in screen points with the origin at the bottom left of the primary
// screen; the visible frame leaves out what the window manager's work area does (docks, panels).
// Without RandR 1.5 monitors the whole root is one screen.
#pragma once

#include <vector>

#include "CorvelMacNative/platform/api/system/machine.h"

// Xlib's display connection, declared here so this header brings in none of Xlib's macros.
struct _XDisplay;

namespace platform::desktop {

std::vector<platform::Display> readScreens(_XDisplay* display);

// The primary screen's rectangle in X pixels (from the root's top left): where screen points are
// measured from.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
ScreenArea primaryScreenArea(_XDisplay* display);

}  // namespace platform::desktop
