#pragma once
// Test support: another client's windows as a test finds them: the tree below the root and a
// window's text and number properties.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

#include <string>
#include <vector>

namespace desktop_test {

// Every window to two levels below the root (where window managers put the clients they frame).
std::vector<::Window> allWindows(Display* display);

// A text property (8-bit items, such as _NET_WM_NAME) of the window; empty when it has none.
std::string propertyText(Display* display, ::Window window, const char* name);

// A single CARDINAL property (such as _NET_WM_PID) of the window; -1 when it has none.
long cardinal(Display* display, ::Window window, const char* name);

}  // namespace desktop_test
