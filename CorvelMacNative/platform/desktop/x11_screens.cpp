#include "CorvelMacNative/platform/desktop/x11_screens.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <optional>

namespace platform::desktop {

namespace {

struct XRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Monitor {
  std::uint32_t id = 0;
  std::string name;
  XRect frame;
  bool primary = false;
};

std::vector<Monitor> randrMonitors(::Display* display, ::Window root) {
  std::vector<Monitor> monitors;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &eventBase, &errorBase) || !XRRQueryVersion(display, &major, &minor) ||
      major < 1 || (major == 1 && minor < 5)) {
    return monitors;
  }
  int count = 0;
  XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &count);
  for (int i = 0; i < count; ++i) {
    if (info[i].width <= 0 || info[i].height <= 0) continue;
    Monitor monitor;
    monitor.id = static_cast<std::uint32_t>(info[i].name);
    if (char* name = info[i].name != None ? XGetAtomName(display, info[i].name) : nullptr) {
      monitor.name = name;
      XFree(name);
    }
    monitor.frame = {info[i].x, info[i].y, info[i].width, info[i].height};
    monitor.primary = info[i].primary != 0;
    monitors.push_back(monitor);
  }
  if (info != nullptr) XRRFreeMonitors(info);
  return monitors;
}

// The window manager's work area of the first desktop, when it announces one.
std::optional<XRect> workArea(::Display* display, ::Window root) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(display, "_NET_WORKAREA", True);
  if (property == None || XGetWindowProperty(display, root, property, 0, 4, False, XA_CARDINAL, &type,
                                             &format, &count, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<XRect> area;
  if (type == XA_CARDINAL && format == 32 && count == 4) {
    const auto* values = reinterpret_cast<const long*>(data);
    area = XRect{static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2]),
                 static_cast<int>(values[3])};
  }
  if (data != nullptr) XFree(data);
  return area;
}

XRect intersection(const XRect& a, const XRect& b) {
  const int left = std::max(a.x, b.x);
  const int top = std::max(a.y, b.y);
  const int right = std::min(a.x + a.width, b.x + b.width);
  const int bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return a;  // a work area elsewhere leaves the monitor whole
  return {left, top, right - left, bottom - top};
}

// The monitors, the primary first and the rest in the server's order; the whole root without any.
std::vector<Monitor> orderedMonitors(::Display* display, ::Window root) {
  std::vector<Monitor> monitors = randrMonitors(display, root);
  if (monitors.empty()) {
    const int screen = DefaultScreen(display);
    monitors.push_back(
        {1, "screen", {0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)}, true});
  }
  std::stable_partition(monitors.begin(), monitors.end(),
                        [](const Monitor& monitor) { return monitor.primary; });
  return monitors;
}

}  // namespace

ScreenArea primaryScreenArea(::Display* display) {
  const XRect primary = orderedMonitors(display, DefaultRootWindow(display)).front().frame;
  return {primary.x, primary.y, primary.width, primary.height};
}

std::vector<platform::Display> readScreens(::Display* display) {
  const ::Window root = DefaultRootWindow(display);
  const std::vector<Monitor> monitors = orderedMonitors(display, root);
  const std::optional<XRect> area = workArea(display, root);
  // X counts y downward from the root's top; screen points count upward from the primary's bottom.
  const XRect& primary = monitors.front().frame;
  const auto flip = [&](const XRect& rect) {
    return Rect{static_cast<double>(rect.x - primary.x),
                static_cast<double>((primary.y + primary.height) - (rect.y + rect.height)),
                static_cast<double>(rect.width), static_cast<double>(rect.height)};
  };
  std::vector<platform::Display> screens;
  for (const Monitor& monitor : monitors) {
    platform::Display screen;
    screen.id = monitor.id;
    screen.name = monitor.name;
    screen.frame = flip(monitor.frame);
    screen.visibleFrame = flip(area ? intersection(monitor.frame, *area) : monitor.frame);
    screen.scale = 1;
    screens.push_back(screen);
  }
  return screens;
}

}  // namespace platform::desktop
