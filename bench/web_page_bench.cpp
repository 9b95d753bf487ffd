// Web pages on an X11 desktop (an Xvfb of the benchmark's own, pages served on 127.0.0.1): our web
// view (the WebKitGTK engine with its frame extension, channels and delegates) against a bare
// WebKitGTK view with the same settings (its own sandboxed context, no hardware acceleration, a
// script message handler of WebKit's own) in the same run. Measured, alternating between the two:
// - round trip: evaluate a script that posts on a channel, until the handler has the message;
// - first load of a page until it has finished, and a reload of it until it has finished again.
// Script results and messages reach both within GTK's own events, so each wait is GTK's.
// Reported: median and p95 of each in milliseconds and the ratio of the medians (goal: at most
// 1.2x the bare view).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "CorvelMacNative/platform/api/backend_roles.h"
#include "CorvelMacNative/platform/api/windows/web_view.h"
#include "CorvelMacNative/platform/desktop/gtk_surface_window.h"
#include "CorvelMacNative/platform/desktop/web/webkit_web_engine.h"
#include "CorvelMacNative/platform/standin/standin_roles.h"
#include "testing/desktop/page_server.h"
#include "testing/desktop/x_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// A page of some weight: styled text, a table and a script, as the player's HUD has.
std::string benchPage() {
  std::string html =
      "<!doctype html><html><head><style>body{font:14px sans-serif;background:#111;color:#eee}"
      "td{padding:2px 6px}</style></head><body><h1>Bench</h1><table>";
  for (int row = 0; row < 60; ++row) {
    html += "<tr><td>row " + std::to_string(row) + "</td><td>Xin chào thế giới</td><td>" +
            std::to_string(row * 7) + "</td></tr>";
  }
  html += "</table><script>window.ready = true;</script></body></html>";
  return html;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

// Milliseconds until `done` holds after `start`, GTK running meanwhile (each wait ends at GTK's
// next event, so the time is not rounded up to a polling step); 20 s at most.
double timed(const std::function<void()>& start, const std::function<bool()>& done) {
  bool late = false;
  const guint guard = g_timeout_add(
      20000,
      +[](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  const auto begin = Clock::now();
  start();
  while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
  const auto end = Clock::now();
  if (!late) g_source_remove(guard);
  return late ? 20000.0 : std::chrono::duration<double, std::milli>(end - begin).count();
}

GtkWidget* showIn(GtkWidget* child, int x) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 360);
  gtk_window_move(GTK_WINDOW(window), x, 0);
  gtk_container_add(GTK_CONTAINER(window), child);
  gtk_widget_show_all(window);
  return window;
}

class Counter final : public platform::ScriptMessageHandler, public platform::NavigationDelegate {
 public:
  void didReceiveScriptMessage(const platform::ScriptMessage&) override { ++messages; }
  void didFinishNavigation(platform::WebView&) override { ++finished; }
  int messages = 0;
  int finished = 0;
};

// The bare view: WebKitGTK alone.
struct BareView {
  WebKitWebView* view = nullptr;
  int messages = 0;
  int finished = 0;

  BareView() {
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    g_signal_connect(content, "script-message-received::bench",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer self) {
                       ++static_cast<BareView*>(self)->messages;
                     }),
                     this);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) ++static_cast<BareView*>(self)->finished;
                     }),
                     this);
    g_object_unref(content);
    g_object_unref(context);
  }
};

void report(benchmark::State& state, const char* name, const std::vector<double>& ours,
            const std::vector<double>& bare) {
  const std::string prefix(name);
  state.counters[prefix + "_ours_median_ms"] = percentile(ours, 0.5);
  state.counters[prefix + "_ours_p95_ms"] = percentile(ours, 0.95);
  state.counters[prefix + "_bare_median_ms"] = percentile(bare, 0.5);
  state.counters[prefix + "_bare_p95_ms"] = percentile(bare, 0.95);
  state.counters[prefix + "_ratio_median"] = percentile(ours, 0.5) / std::max(percentile(bare, 0.5), 1e-6);
}

struct Setup {
  desktop_test::XServer server{{.width = 1024, .height = 400}};
  desktop_test::PageServer pages{"127.0.0.1"};
  GdkDisplay* gdk = nullptr;
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  std::shared_ptr<platform::WebView> ours;
  BareView* bare = nullptr;

  bool start(benchmark::State& state) {
    if (!server.ok()) {
      state.SkipWithError(server.whyNot().c_str());
      return false;
    }
    server.exportDisplay();
    gdk = platform::desktop::openGtkDisplay(server.name());
    if (gdk == nullptr || !pages.ok()) {
      state.SkipWithError("no GTK display or page server");
      return false;
    }
    platform::BackendRoles roles = platform::standInRoles();
    roles.webEngine = platform::desktop::makeWebKitEngine;
    platform::installBackendRoles(roles);
    pages.serve("/page", benchPage());
    pages.serve("/blank", "<!doctype html><p>x</p>");
    platform::WebViewConfiguration configuration;
    configuration.userContentController->addScriptMessageHandler(counter, "bench");
    ours = std::make_shared<platform::WebView>(platform::Rect{0, 0, 480, 360}, configuration);
    ours->setNavigationDelegate(counter);
    showIn(platform::desktop::webKitWidget(*ours), 0);
    bare = new BareView;
    showIn(GTK_WIDGET(bare->view), 500);
    return true;
  }
};

// One of each for the process: WebKit's processes stay on the display they started on.
Setup& setup() {
  static Setup* made = new Setup;
  return *made;
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  Setup& s = setup();
  if (s.gdk == nullptr && !s.start(state)) return;
  const std::string url = s.pages.url("/blank");
  timed([&] { s.ours->load(platform::UrlRequest{platform::Url::parse(url)}); },
        [&] { return !s.ours->isLoading(); });
  timed([&] { webkit_web_view_load_uri(s.bare->view, url.c_str()); },
        [&] { return !webkit_web_view_is_loading(s.bare->view); });
  const char* post = "window.webkit.messageHandlers.bench.postMessage({n: 1, text: 'round trip'})";
  std::vector<double> ours, bare;
  for (auto _ : state) {
    const int ourCount = s.counter->messages;
    ours.push_back(
        timed([&] { s.ours->evaluateJavaScript(post); }, [&] { return s.counter->messages > ourCount; }));
    const int bareCount = s.bare->messages;
    bare.push_back(timed(
        [&] {
          webkit_web_view_evaluate_javascript(s.bare->view, post, -1, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
        },
        [&] { return s.bare->messages > bareCount; }));
    state.SetIterationTime((ours.back() + bare.back()) / 1000.0);
  }
  report(state, "round_trip", ours, bare);
}
BENCHMARK(BM_ChannelRoundTrip)->Iterations(300)->UseManualTime();

void BM_PageLoadAndReload(benchmark::State& state) {
  Setup& s = setup();
  if (s.gdk == nullptr && !s.start(state)) return;
  std::vector<double> ourLoads, bareLoads, ourReloads, bareReloads;
  int turn = 0;
  for (auto _ : state) {
    // A new address each time, so each first load is one.
    const std::string url = s.pages.url("/page") + "?n=" + std::to_string(++turn);
    int before = s.counter->finished;
    ourLoads.push_back(timed([&] { s.ours->load(platform::UrlRequest{platform::Url::parse(url)}); },
                             [&] { return s.counter->finished > before; }));
    before = s.counter->finished;
    ourReloads.push_back(timed([&] { s.ours->reload(); }, [&] { return s.counter->finished > before; }));
    int bareBefore = s.bare->finished;
    bareLoads.push_back(timed([&] { webkit_web_view_load_uri(s.bare->view, url.c_str()); },
                              [&] { return s.bare->finished > bareBefore; }));
    bareBefore = s.bare->finished;
    bareReloads.push_back(
        timed([&] { webkit_web_view_reload(s.bare->view); }, [&] { return s.bare->finished > bareBefore; }));
    state.SetIterationTime((ourLoads.back() + ourReloads.back() + bareLoads.back() + bareReloads.back()) /
                           1000.0);
  }
  report(state, "load", ourLoads, bareLoads);
  report(state, "reload", ourReloads, bareReloads);
}
BENCHMARK(BM_PageLoadAndReload)->Iterations(40)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
