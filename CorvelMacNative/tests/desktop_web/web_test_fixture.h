#pragma once
// What the web tests share: a private X server with GTK on it, the desktop's web engine, dialogs,
// workspace and pasteboard installed over the stand-in's other roles, pages served on 127.0.0.1
// (and 127.0.0.2 as a foreign origin), web views shown in plain GTK windows, and a pump that runs
// GTK and the main queue while a condition is polled.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// clang-format off
#include <gtk/gtk.h>
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/windows/web_view.h"
#include "CorvelMacNative/platform/desktop/gtk_surface_window.h"
#include "CorvelMacNative/platform/desktop/web/clipboard_pasteboard.h"
#include "CorvelMacNative/platform/desktop/web/gio_workspace.h"
#include "CorvelMacNative/platform/desktop/web/gtk_dialogs.h"
#include "CorvelMacNative/platform/desktop/web/webkit_web_engine.h"
#include "CorvelMacNative/platform/standin/standin_roles.h"
#include "testing/test_support/font_leak_suppressions.h"
#include "testing/desktop/page_server.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"
// clang-format on

namespace web_test {

// Runs GTK's events and the main queue until the condition holds (20 s at most).
inline bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = 20000) {
  return desktop_test::pollUntil(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        platform::MainQueue::shared().runPending();
        return condition();
      },
      std::chrono::milliseconds(timeoutMs));
}

// Script messages as they arrive.
class MessageLog final : public platform::ScriptMessageHandler {
 public:
  void didReceiveScriptMessage(const platform::ScriptMessage& message) override {
    messages.push_back(message);
  }
  std::vector<platform::ScriptMessage> messages;
  // The first message whose body has this "kind", or null.
  const platform::ScriptMessage* find(const std::string& kind) const {
    for (const auto& message : messages) {
      if (message.body.is_object() && message.body.value("kind", "") == kind) return &message;
    }
    return nullptr;
  }
};

class WebFixture : public ::testing::Test {
 protected:
  void SetUp() override { startX({.windowManager = true}); }

  // One X server (with a window manager, so dialogs take the keyboard) and one GTK display for the
  // whole test program: WebKit's web processes stay on the display they started on.
  void startX(desktop_test::XServerOptions options) {
    static desktop_test::XServer* shared = new desktop_test::XServer(options);
    static GdkDisplay* sharedGdk = nullptr;
    server_ = shared;
    if (!server_->ok()) GTEST_SKIP() << server_->whyNot();
    if (sharedGdk == nullptr) {
      server_->exportDisplay();
      // Settings GTK's dialogs change stay in the process, not in the user's store.
      setenv("GSETTINGS_BACKEND", "memory", 1);
      // The test's X server has no accessibility bus for the web processes to reach.
      setenv("GTK_A11Y", "none", 1);
      sharedGdk = platform::desktop::openGtkDisplay(server_->name());
    }
    gdk_ = sharedGdk;
    ASSERT_NE(gdk_, nullptr);
    platform::BackendRoles roles = platform::standInRoles();
    roles.name = "desktop";
    roles.webEngine = platform::desktop::makeWebKitEngine;
    roles.dialogs = platform::desktop::gtkDialogPresenter;
    roles.workspace = platform::desktop::gioWorkspaceLauncher;
    roles.pasteboard = platform::desktop::clipboardPasteboard;
    platform::installBackendRoles(roles);
    ASSERT_TRUE(local_.ok());
    ASSERT_TRUE(foreign_.ok());
  }

  void TearDown() override {
    for (GtkWidget* window : windows_) gtk_widget_destroy(window);
    windows_.clear();
    views_.clear();
    if (gdk_ != nullptr) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
  }

  // A web view shown in a GTK window of its own at (x, y).
  std::shared_ptr<platform::WebView> showView(platform::WebViewConfiguration configuration = {}, int x = 0,
                                              int y = 0, int width = 640, int height = 480) {
    auto view = std::make_shared<platform::WebView>(platform::Rect{0, 0, double(width), double(height)},
                                                    std::move(configuration));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_move(GTK_WINDOW(window), x, y);
    gtk_container_add(GTK_CONTAINER(window), platform::desktop::webKitWidget(*view));
    gtk_widget_show_all(window);
    windows_.push_back(window);
    views_.push_back(view);
    return view;
  }

  // Evaluates a script and waits for its result.
  nlohmann::json evaluate(platform::WebView& view, const std::string& script) {
    bool done = false;
    nlohmann::json out;
    view.evaluateJavaScript(script,
                            [&](const nlohmann::json& result, const std::optional<std::string>& error) {
                              out = error ? nlohmann::json{{"error", *error}} : result;
                              done = true;
                            });
    EXPECT_TRUE(pumpUntil([&] { return done; })) << script;
    return out;
  }

  bool loadAndWait(platform::WebView& view, const std::string& url) {
    view.load(platform::UrlRequest{platform::Url::parse(url)});
    return pumpUntil([&] { return !view.isLoading() && view.url() && view.url()->text == url; });
  }

  // Whether the root pixel at (x, y) of a window's content (top-left origin) comes to show `rgb`;
  // `origin` sets the content's root position, false while it has none.
  bool contentShows(const std::function<bool(int&, int&)>& origin, int x, int y, std::uint32_t rgb) {
    std::uint32_t last = 0;
    const bool shown = pumpUntil([&] {
      int originX = 0, originY = 0;
      if (!origin(originX, originY)) return false;
      const auto image = desktop_test::grabRoot(server_->display(), originX + x, originY + y, 1, 1);
      if (image.empty()) return false;
      last = image.at(originX + x, originY + y);
      return desktop_test::colourNear(last, rgb, 3);
    });
    if (!shown) ADD_FAILURE() << "at " << x << "," << y << ": " << std::hex << last << " not " << rgb;
    return shown;
  }

  desktop_test::XServer* server_ = nullptr;
  GdkDisplay* gdk_ = nullptr;
  desktop_test::PageServer local_{"127.0.0.1"};
  desktop_test::PageServer foreign_{"127.0.0.2"};
  std::vector<GtkWidget*> windows_;
  std::vector<std::shared_ptr<platform::WebView>> views_;
};

}  // namespace web_test
