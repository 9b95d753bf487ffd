#pragma once
// Test support: RandR 1.5 monitors set on a server's root, as a user arranges two screens.

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <vector>

namespace desktop_test {

// Sets (adds or replaces by name) a monitor at the rectangle in root pixels, showing `outputs`.
void setMonitor(Display* display, const char* name, int x, int y, int width, int height, bool primary,
                const std::vector<RROutput>& outputs);

}  // namespace desktop_test
