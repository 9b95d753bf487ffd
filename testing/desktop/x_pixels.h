#pragma once
// Test support: reading what an X server shows. Pixels are read from the root window (what the
// screen shows, overlays and compositing included) and polled until a condition holds or a
// deadline passes, never read once after a fixed sleep.

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace desktop_test {

// A rectangle of the screen as 0xRRGGBB values, row by row.
struct ScreenImage {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> rgb;

  bool empty() const { return rgb.empty(); }
  // The pixel at screen coordinates (x, y), which must lie inside the rectangle.
  std::uint32_t at(int screenX, int screenY) const {
    return rgb[static_cast<std::size_t>(screenY - y) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(screenX - x)];
  }
  // Writes the image as a PNG; false on failure.
  bool writePng(const std::string& path) const;
};

// The root window's pixels in the rectangle (the whole screen when width or height is 0); empty
// when it cannot be read.
ScreenImage grabRoot(Display* display, int x = 0, int y = 0, int width = 0, int height = 0);

// Each channel of `a` within `tolerance` of `b`'s.
bool colourNear(std::uint32_t a, std::uint32_t b, int tolerance = 2);

// Calls `condition` every few milliseconds until it answers true (true) or `limit` passes (false).
bool pollUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// Grabs the rectangle until `condition` holds of it or `limit` passes; returns the last grab and
// whether the condition held.
struct PolledImage {
  ScreenImage image;
  bool satisfied = false;
};
PolledImage pollRoot(Display* display, int x, int y, int width, int height,
                     const std::function<bool(const ScreenImage&)>& condition,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// Polls until the root pixel at (x, y) is within `tolerance` of `rgb`; the last value read goes to
// `last` when given.
bool waitForPixel(Display* display, int x, int y, std::uint32_t rgb, int tolerance = 2,
                  std::chrono::milliseconds limit = std::chrono::seconds(10), std::uint32_t* last = nullptr);

}  // namespace desktop_test
