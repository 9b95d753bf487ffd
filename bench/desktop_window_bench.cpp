// A label change on an X11 desktop until its pixels reach the root, on an Xvfb of the benchmark's
// own with and without a compositing manager, in the same run:
// - model: the program's whole path. The change (a label's new text and its card's new colour) is
//   main-queue work; the GLib driver runs it, the desktop window system sees the window changed,
//   renders it with the program's renderer and hands the pixels to its GTK window;
// - surface: a GTK surface window alone given a picture drawn in memory (the native part of it);
// - bare: a bare Xlib window that Cairo draws the same label into (the reference).
// Each iteration changes the label in each, one after the other, and polls the root's pixels until
// the new colour shows (the pixel read after each damage report on the root); iterations are 20 ms apart, as
// a label's changes are. Reported: median and p95 latency of each in milliseconds and the ratios of the
// medians to the bare window's (goal: within one 60 Hz frame, at most 2x the bare window).
#include <benchmark/benchmark.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/controls.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/api/windows/window_system.h"
#include "CorvelMacNative/platform/desktop/desktop_window_system.h"
#include "CorvelMacNative/platform/desktop/glib_main_queue_driver.h"
#include "CorvelMacNative/platform/desktop/gtk_surface_window.h"
#include "CorvelMacNative/platform/desktop/x11_screens.h"
#include "CorvelMacNative/platform/standin/standin_roles.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_root_damage.h"
#include "testing/desktop/x_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 480, kHeight = 64;
constexpr int kPanelX = 100, kPanelY = 100, kBareX = 100, kBareY = 300, kModelX = 100, kModelY = 500;
// Where the label's background is read back (left of its text).
constexpr int kProbeX = 8, kProbeY = 8;
constexpr const char* kTexts[] = {"Xin chào, thế giới", "Tạm biệt, hẹn gặp lại"};

platform::desktop::DesktopWindowSystem* benchWindowSystem = nullptr;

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

// GLib's events, handled while the benchmark waits.
void pumpGtk() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Milliseconds from `change` until the root shows `rgb` at the point: after each damage report the
// pixel is read, until it has the colour. GLib's events are handled meanwhile.
template <typename Change>
double latency(desktop_test::RootDamage& damage, Display* display, int x, int y, std::uint32_t rgb,
               Change change) {
  damage.clear();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(5);
  change();
  while (Clock::now() < end) {
    // A damage report, or a look every 100 ms should one go missing.
    damage.wait(std::chrono::milliseconds(100), pumpGtk);
    const auto image = desktop_test::grabRoot(display, x, y, 1, 1);
    if (!image.empty() && desktop_test::colourNear(image.at(x, y), rgb, 2))
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  return 5000.0;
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
  desktop_test::RootDamage damage(probe);
  if (!damage.ok()) {
    state.SkipWithError("the X server has no Damage extension");
    return;
  }
  // The program's side: its model on this display, the main queue driven by GLib.
  auto windowSystem = std::make_unique<platform::desktop::DesktopWindowSystem>(gdk);
  benchWindowSystem = windowSystem.get();
  platform::BackendRoles roles = platform::standInRoles();
  roles.windowSystem = []() -> platform::WindowSystem& { return *benchWindowSystem; };
  platform::installBackendRoles(roles);
  platform::MainQueue queue;
  {
    platform::Application application(queue, platform::desktop::readScreens(probe));
    platform::desktop::GlibMainQueueDriver driver(queue, nullptr, [&application] {
      for (platform::Window* window : application.windows()) window->peer()->settingsChanged();
      benchWindowSystem->paintIfDue();
    });
    // The model's label: a card of the colour with white bold text, in a panel.
    platform::Panel card(application,
                         {static_cast<double>(kModelX),
                          static_cast<double>(server.height() - kModelY - kHeight), kWidth, kHeight},
                         platform::style::nonactivatingPanel);
    card.level = 1000;
    card.opaque = false;
    card.backgroundColor = platform::Color{0, 0, 0, 0};
    auto cardView = std::make_shared<platform::View>(platform::Rect{0, 0, kWidth, kHeight});
    cardView->layer().backgroundColor = platform::Color{0, 0, 0.5, 1};
    auto label = std::make_shared<platform::Label>(kTexts[0], platform::Rect{40, 10, kWidth - 60, 40});
    label->font = {28, platform::FontWeight::bold};
    label->textColor = {1, 1, 1, 1};
    cardView->addSubview(label);
    card.setContentView(cardView);
    card.orderFrontRegardless();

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

    std::vector<double> models, ours, bares;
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
      bares.push_back(latency(damage, probe, kBareX + kProbeX, kBareY + kProbeY, rgb, [&] {
        cairo_t* cairo = cairo_create(bareSurface);
        drawLabel(cairo, red ? 1 : 0, red ? 0 : 1, 0);
        cairo_destroy(cairo);
        cairo_surface_flush(bareSurface);
        XFlush(probe);
      }));
      ours.push_back(latency(damage, probe, kPanelX + kProbeX, kPanelY + kProbeY, rgb,
                             [&] { panel.setContent(labelBitmap(red ? 1 : 0, red ? 0 : 1, 0)); }));
      models.push_back(latency(damage, probe, kModelX + kProbeX, kModelY + kProbeY, rgb, [&] {
        queue.async([&, red] {
          cardView->layer().backgroundColor = platform::Color{red ? 1.0 : 0.0, red ? 0.0 : 1.0, 0, 1};
          label->setText(kTexts[red ? 1 : 0]);
        });
      }));
      state.SetIterationTime((models.back() + ours.back() + bares.back()) / 1000.0);
    }
    cairo_surface_destroy(bareSurface);
    XDestroyWindow(probe, bare);
    card.orderOut();
    const double bareMedian = std::max(percentile(bares, 0.5), 1e-6);
    state.counters["model_median_ms"] = percentile(models, 0.5);
    state.counters["model_p95_ms"] = percentile(models, 0.95);
    state.counters["surface_median_ms"] = percentile(ours, 0.5);
    state.counters["surface_p95_ms"] = percentile(ours, 0.95);
    state.counters["bare_median_ms"] = percentile(bares, 0.5);
    state.counters["bare_p95_ms"] = percentile(bares, 0.95);
    state.counters["model_ratio"] = percentile(models, 0.5) / bareMedian;
    state.counters["surface_ratio"] = percentile(ours, 0.5) / bareMedian;
  }
  windowSystem.reset();
  benchWindowSystem = nullptr;
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  gdk_display_close(gdk);
}
BENCHMARK(BM_LabelChangeToRoot)->ArgName("compositor")->Arg(0)->Arg(1)->Iterations(200)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
