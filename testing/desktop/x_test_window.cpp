/*
 * Holds one plain coloured window for the object's lifetime, syncing after each change so that the
 * server has applied it when the call returns.
 */
#include "testing/desktop/x_test_window.h"

namespace desktop_test {

TestWindow::TestWindow(Display* display, int x, int y, int width, int height, unsigned long rgb, bool managed)
    : display_(display) {
  XSetWindowAttributes attributes{};
  attributes.background_pixel = rgb;
  // Override-redirect keeps a window manager from framing or placing the window.
  attributes.override_redirect = managed ? False : True;
  attributes.event_mask = KeyPressMask | ButtonPressMask;
  window_ = XCreateWindow(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(display, window_);
  XSync(display, False);
}

TestWindow::~TestWindow() {
  XDestroyWindow(display_, window_);
  XSync(display_, False);
}

void TestWindow::raise() {
  XRaiseWindow(display_, window_);
  XSync(display_, False);
}

int TestWindow::take(int type) {
  // The round trip brings pending events into the local queue. Counting removes them, so the next
  // call reports only newer ones.
  XSync(display_, False);
  int count = 0;
  XEvent event;
  while (XCheckTypedWindowEvent(display_, window_, type, &event)) ++count;
  return count;
}

}  // namespace desktop_test
