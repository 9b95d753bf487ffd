#pragma once
// The program's windows as another client on its X server sees them: the managed windows of class
// "Tessavane" and their names. Reads of windows that vanish meanwhile fail quietly.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include <string>
#include <vector>

#include "testing/desktop/x_server.h"

namespace web_test {

// The window manager's managed windows that are ours.
inline std::vector<::Window> ourManagedWindows(Display* x) {
  const desktop_test::IgnoreXErrors ignore(x);
  std::vector<::Window> ours;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_CLIENT_LIST", False), 0, 1024, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* windows = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      XClassHint hint{};
      if (XGetClassHint(x, static_cast<::Window>(windows[i]), &hint) == 0) continue;
      if (std::string(hint.res_class) == "Tessavane") ours.push_back(static_cast<::Window>(windows[i]));
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
  }
  if (data != nullptr) XFree(data);
  return ours;
}

// The window's _NET_WM_NAME, empty when it has none.
inline std::string windowName(Display* x, ::Window window) {
  const desktop_test::IgnoreXErrors ignore(x);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(x, window, XInternAtom(x, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(x, "UTF8_STRING", False), &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 8) {
    name.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return name;
}

}  // namespace web_test
