/*
 * Describes a monitor in a temporary XRandR structure, hands it to the server and frees it once
 * the request is made.
 */
#include "testing/desktop/x_monitors.h"

namespace desktop_test {

void setMonitor(Display* display, const char* name, int x, int y, int width, int height, bool primary,
                const std::vector<RROutput>& outputs) {
  XRRMonitorInfo* monitor = XRRAllocateMonitor(display, static_cast<int>(outputs.size()));
  monitor->name = XInternAtom(display, name, False);
  monitor->primary = primary;
  monitor->x = x;
  monitor->y = y;
  monitor->width = width;
  monitor->height = height;
  // Millimetres at four pixels each: 1920 pixels become 480 mm, about 102 dpi.
  monitor->mwidth = width / 4;
  monitor->mheight = height / 4;
  for (std::size_t i = 0; i < outputs.size(); ++i) monitor->outputs[i] = outputs[i];
  XRRSetMonitor(display, DefaultRootWindow(display), monitor);
  XRRFreeMonitors(monitor);
  XSync(display, False);
}

}  // namespace desktop_test
