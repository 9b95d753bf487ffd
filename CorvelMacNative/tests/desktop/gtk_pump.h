// Desktop tests that run GTK on the test's own thread: its events (and any other work the test
// names) are handled while the root's pixels or another condition are polled to a deadline.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "testing/desktop/x_pixels.h"

namespace desktop_test {

// Runs every pending GLib event and then `alsoRun`, until the condition holds or the limit passes.
inline bool pumpUntil(const std::function<bool()>& condition, const std::function<void()>& alsoRun = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return pollUntil(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (alsoRun) alsoRun();
        return condition();
      },
      limit);
}

// Whether the root comes to show the colour at the point; a failure names what it showed.
inline bool rootShows(Display* display, int x, int y, std::uint32_t rgb, int tolerance = 3,
                      const std::function<void()>& alsoRun = {}) {
  std::uint32_t last = 0;
  const bool shown = pumpUntil(
      [&] {
        const ScreenImage image = grabRoot(display, x, y, 1, 1);
        if (image.empty()) return false;
        last = image.at(x, y);
        return colourNear(last, rgb, tolerance);
      },
      alsoRun);
  if (!shown)
    ADD_FAILURE() << "at " << x << "," << y << " the root shows " << std::hex << last << ", not " << rgb;
  return shown;
}

}  // namespace desktop_test
