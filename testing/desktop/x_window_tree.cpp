/*
 * Reads the X server's window tree and window properties through Xlib, turns a missing or
 * unsuitable property into an empty string or -1, and frees the buffers Xlib hands out.
 */
#include "testing/desktop/x_window_tree.h"

#include <X11/Xatom.h>

#include <functional>

namespace desktop_test {

std::vector<::Window> allWindows(Display* display) {
  std::vector<::Window> found;
  std::function<void(::Window, int)> walk = [&](::Window parent, int depth) {
    ::Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return;
    // A window is listed before its own descendants, and siblings keep the bottom-to-top stacking
    // order XQueryTree gives.
    for (unsigned i = 0; i < count; ++i) {
      found.push_back(children[i]);
      if (depth < 2) walk(children[i], depth + 1);
    }
    if (children != nullptr) XFree(children);
  };
  walk(DefaultRootWindow(display), 0);
  return found;
}

std::string propertyText(Display* display, ::Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  // The length 1024 counts 32-bit units, so at most 4096 bytes are read and longer text is cut. A
  // missing property also returns Success, but with format 0, which the format test rejects.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, AnyPropertyType,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 8) {
    text.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return text;
}

long cardinal(Display* display, ::Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long value = -1;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && count == 1 && format == 32) {
    // Xlib delivers format 32 items as C longs, 8 bytes each on 64-bit Linux, hence the read
    // through long.
    value = *reinterpret_cast<const long*>(data);
  }
  if (data != nullptr) XFree(data);
  return value;
}

}  // namespace desktop_test
