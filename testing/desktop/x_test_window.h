#pragma once
// Test support: another application's window, as plain as X makes them: one colour, at a place,
// counting the pointer and key presses it receives.

#include <X11/Xlib.h>

namespace desktop_test {

class TestWindow {
 public:
  // Mapped and raised at once; override-redirect unless `managed` (then a window manager frames it).
  TestWindow(Display* display, int x, int y, int width, int height, unsigned long rgb, bool managed = false);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  Window id() const { return window_; }
  void raise();
  // How many events of `type` (ButtonPress, KeyPress) arrived since the last call.
  int take(int type);

 private:
  Display* display_;
  Window window_;
};

}  // namespace desktop_test
