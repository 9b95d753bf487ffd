// A label change on an X11 desktop until its pixels reach the root, on an Xvfb of the benchmark's
// own with and without a compositing manager: our panel (a GTK surface window showing a picture
// drawn in memory, as every overlay is shown) against a bare Xlib window that Cairo draws the same
// label into, in the same run. Each iteration changes the label's colour in both, one after the
// other, and polls the root's pixels until the new colour shows (each poll one XGetImage round
// trip); iterations are 20 ms apart, as a label's changes are. Reported: median and p95 latency of each in
// milliseconds and the ratio of the medians (goal: within one 60 Hz frame, at most 2x the bare window).
#include <benchmark/benchmark.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "CorvelMacNative/platform/desktop/gtk_surface_window.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 480, kHeight = 64;
constexpr int kPanelX = 100, kPanelY = 100, kBareX = 100, kBareY = 300;
// Where the label's background is read back (left of its text).
constexpr int kProbeX = 8, kProbeY = 8;

// The label: a rounded card of the colour with white text, as the subtitle card draws.
void drawLabel(cairo_t* cairo, double red, double green, double blue) {
  cairo_set_operator(cairo, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cairo, red, green, blue, 1);
  cairo_paint(cairo);
  cairo_set_operator(cairo, CAIRO_OPERATOR_OVER);
  cairo_set_source_rgb(cairo, 1, 1, 1);
  cairo_select_font_face(cairo, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cairo, 28);
  cairo_move_to(cairo, 40, 44);
  cairo_show_text(cairo, "Xin chào, thế giới");
}

platform::Bitmap labelBitmap(double red, double green, double blue) {
  platform::Bitmap bitmap = *platform::makeBitmap(kWidth, kHeight);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      bitmap.pixels.data(), CAIRO_FORMAT_ARGB32, kWidth, kHeight, static_cast<int>(bitmap.bytesPerRow()));
  cairo_t* cairo = cairo_create(surface);
  drawLabel(cairo, red, green, blue);
  cairo_destroy(cairo);
  cairo_surface_destroy(surface);
  return bitmap;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

// Milliseconds from `change` until the root shows `rgb` at the point, GLib's events handled meanwhile.
template <typename Change>
double latency(Display* display, int x, int y, std::uint32_t rgb, Change change) {
  const auto start = Clock::now();
  change();
  const bool shown = desktop_test::pollUntil(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        const auto image = desktop_test::grabRoot(display, x, y, 1, 1);
        return !image.empty() && desktop_test::colourNear(image.at(x, y), rgb, 2);
      },
      std::chrono::seconds(5));
  return shown ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : 5000.0;
}

void BM_LabelChangeToRoot(benchmark::State& state) {
  const bool compositor = state.range(0) != 0;
  desktop_test::XServer server({.width = 800, .height = 600, .compositor = compositor});
  if (!server.ok()) {
    state.SkipWithError(server.whyNot().c_str());
    return;
  }
  GdkDisplay* gdk = platform::desktop::openGtkDisplay(server.name());
  if (gdk == nullptr) {
    state.SkipWithError("GTK could not open the display");
    return;
  }
  Display* probe = server.display();
  {
    platform::desktop::GtkSurfaceWindow panel(gdk, true);
    panel.setFrame(kPanelX, kPanelY, kWidth, kHeight);
    panel.setContent(labelBitmap(0, 0, 0.5));
    panel.show();

    // The bare window: Xlib and Cairo alone, on the benchmark's own connection.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window bare =
        XCreateWindow(probe, DefaultRootWindow(probe), kBareX, kBareY, kWidth, kHeight, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(probe, bare);
    cairo_surface_t* bareSurface =
        cairo_xlib_surface_create(probe, bare, DefaultVisual(probe, DefaultScreen(probe)), kWidth, kHeight);

    std::vector<double> ours, bares;
    int turn = 0;
    for (auto _ : state) {
      // A label changes on its own, not on every frame: GTK paints at most once per display frame,
      // so back-to-back changes would measure that pacing. The pause is not timed.
      const auto pauseEnd = Clock::now() + std::chrono::milliseconds(20);
      while (Clock::now() < pauseEnd) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Alternating red and green, so each change is a new colour for both.
      const bool red = (++turn % 2) == 0;
      const std::uint32_t rgb = red ? 0xFF0000 : 0x00FF00;
      bares.push_back(latency(probe, kBareX + kProbeX, kBareY + kProbeY, rgb, [&] {
        cairo_t* cairo = cairo_create(bareSurface);
        drawLabel(cairo, red ? 1 : 0, red ? 0 : 1, 0);
        cairo_destroy(cairo);
        cairo_surface_flush(bareSurface);
        XFlush(probe);
      }));
      ours.push_back(latency(probe, kPanelX + kProbeX, kPanelY + kProbeY, rgb,
                             [&] { panel.setContent(labelBitmap(red ? 1 : 0, red ? 0 : 1, 0)); }));
      state.SetIterationTime((ours.back() + bares.back()) / 1000.0);
    }
    cairo_surface_destroy(bareSurface);
    XDestroyWindow(probe, bare);
    state.counters["ours_median_ms"] = percentile(ours, 0.5);
    state.counters["ours_p95_ms"] = percentile(ours, 0.95);
    state.counters["bare_median_ms"] = percentile(bares, 0.5);
    state.counters["bare_p95_ms"] = percentile(bares, 0.95);
    state.counters["ratio_median"] = percentile(ours, 0.5) / std::max(percentile(bares, 0.5), 1e-6);
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  gdk_display_close(gdk);
}
BENCHMARK(BM_LabelChangeToRoot)->ArgName("compositor")->Arg(0)->Arg(1)->Iterations(200)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
