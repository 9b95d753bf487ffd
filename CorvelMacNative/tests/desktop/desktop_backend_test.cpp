// The desktop backend in this process, on a private X server, while the application's loop runs on
// GLib's: the screens follow the RandR monitors the test sets (primary first), activation follows
// the window manager's active window, and keys typed into another client's window reach the global
// monitors while keys typed into ours do not.
#include "CorvelMacNative/platform/desktop/desktop_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/standin/standin_roles.h"
// clang-format off
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include "CorvelMacNative/platform/desktop/gtk_surface_window.h"
#include "testing/desktop/x_input.h"
#include "testing/desktop/x_monitors.h"
#include "testing/desktop/x_server.h"
#include "testing/desktop/x_test_window.h"
// clang-format on

namespace {

using platform::Application;
using platform::MainQueue;
using platform::Rect;

// One X server for the suite: GTK opens its display once per process.
class DesktopBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new desktop_test::XServer({.width = 1600, .height = 900});
    if (!server_->ok()) return;
    server_->exportDisplay();
    std::string whyNot;
    opened_ = platform::desktop::openDesktop(whyNot);
    if (opened_) platform::installBackendRoles(platform::desktop::desktopRoles());
  }

  static void TearDownTestSuite() {
    platform::installBackendRoles(platform::standInRoles());
    // GTK's connection goes before its server does.
    if (opened_) gdk_display_close(platform::desktop::desktopDisplay());
    delete server_;
  }

  void SetUp() override {
    if (!server_->ok()) GTEST_SKIP() << server_->whyNot();
    ASSERT_TRUE(opened_);
  }

  // Runs the application's loop (the backend's) until `condition` holds, checked on the main queue
  // every 10 ms, or ten seconds pass; then ends the loop. True when the condition held.
  static bool runUntil(Application& application, const std::function<bool()>& condition) {
    bool held = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::function<void()> check = [&] {
      held = condition();
      if (held || std::chrono::steady_clock::now() > deadline) {
        application.queue().stop();
      } else {
        application.queue().asyncAfter(std::chrono::milliseconds(10), check);
      }
    };
    application.queue().async(check);
    platform::backendRoles().mainLoop(application);
    return held;
  }

  static void setRootWindowProperty(const char* name, ::Window value) {
    ::Display* display = server_->display();
    const long data = static_cast<long>(value);
    XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&data), 1);
    XSync(display, False);
  }

  static desktop_test::XServer* server_;
  static bool opened_;
};

desktop_test::XServer* DesktopBackend::server_ = nullptr;
bool DesktopBackend::opened_ = false;

TEST_F(DesktopBackend, ScreensFollowTheMonitorsPrimaryFirst) {
  MainQueue queue;
  Application application(queue);
  ASSERT_EQ(application.screens().size(), 1u);
  EXPECT_EQ(application.screens()[0].frame, (Rect{0, 0, 1600, 900}));

  ::Display* display = server_->display();
  XRRScreenResources* resources = XRRGetScreenResources(display, DefaultRootWindow(display));
  ASSERT_NE(resources, nullptr);
  ASSERT_GE(resources->noutput, 1);
  const RROutput output = resources->outputs[0];
  XRRFreeScreenResources(resources);
  // Set while the loop runs: the left monitor takes the server's output, the right one is primary.
  queue.async([&] {
    desktop_test::setMonitor(display, "LEFT", 0, 0, 1000, 900, false, {output});
    desktop_test::setMonitor(display, "RIGHT", 1000, 300, 600, 600, true, {});
  });
  ASSERT_TRUE(runUntil(application, [&] { return application.screens().size() == 2; }));
  EXPECT_EQ(application.screens()[0].name, "RIGHT");
  EXPECT_EQ(application.screens()[0].frame, (Rect{0, 0, 600, 600}));
  EXPECT_EQ(application.screens()[1].name, "LEFT");
  EXPECT_EQ(application.screens()[1].frame, (Rect{-1000, 0, 1000, 900}));
}

TEST_F(DesktopBackend, ActivationFollowsTheActiveWindow) {
  MainQueue queue;
  Application application(queue);
  platform::desktop::GtkSurfaceWindow ours(platform::desktop::desktopDisplay(), false);
  ours.setFrame(10, 10, 200, 100);
  ours.show();
  desktop_test::TestWindow other(server_->display(), 300, 10, 200, 100, 0x0000ff);
  ASSERT_FALSE(application.isActive());

  queue.async([&] { setRootWindowProperty("_NET_ACTIVE_WINDOW", ours.xid()); });
  EXPECT_TRUE(runUntil(application, [&] { return application.isActive(); }));
  queue.async([&] { setRootWindowProperty("_NET_ACTIVE_WINDOW", other.id()); });
  EXPECT_TRUE(runUntil(application, [&] { return !application.isActive(); }));
  queue.async([&] { setRootWindowProperty("_NET_ACTIVE_WINDOW", ours.xid()); });
  EXPECT_TRUE(runUntil(application, [&] { return application.isActive(); }));
  // No active window at all (the desktop itself) is another application's.
  queue.async([&] { setRootWindowProperty("_NET_ACTIVE_WINDOW", None); });
  EXPECT_TRUE(runUntil(application, [&] { return !application.isActive(); }));
}

TEST_F(DesktopBackend, GlobalMonitorsHearKeysTypedIntoOtherApplicationsOnly) {
  ::Display* display = server_->display();
  desktop_test::XInput input(display);
  ASSERT_TRUE(input.available());
  MainQueue queue;
  Application application(queue);
  std::vector<std::string> heard;
  application.addGlobalMonitor(platform::eventMask(platform::EventType::keyDown),
                               [&](const platform::Event& event) { heard.push_back(event.characters); });
  platform::desktop::GtkSurfaceWindow ours(platform::desktop::desktopDisplay(), false);
  ours.setFrame(10, 10, 200, 100);
  ours.show();
  // The keys GTK hands our window.
  std::vector<std::string> oursGot;
  g_signal_connect(ours.widget(), "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, std::vector<std::string>* got) {
                     got->push_back(gdk_keyval_name(key->keyval));
                     return FALSE;
                   }),
                   &oursGot);
  desktop_test::TestWindow other(display, 300, 10, 200, 100, 0x0000ff);
  const auto focus = [&](::Window window) {
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
  };
  const auto viewable = [&](::Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
  };

  // Into the other application's window: heard, with its characters.
  queue.async([&] {
    focus(other.id());
    input.tap(XK_a, {XK_Shift_L});
  });
  ASSERT_TRUE(runUntil(application, [&] { return !heard.empty(); }));
  EXPECT_EQ(heard, std::vector<std::string>{"A"});

  // Into ours: not heard. The focus stays ours, and once GTK has handed our window the key typed
  // after it, the monitor has long read the first.
  ASSERT_TRUE(runUntil(application, [&] { return viewable(ours.xid()); }));
  queue.async([&] {
    focus(ours.xid());
    input.tap(XK_b);
    input.tap(XK_x);
  });
  ASSERT_TRUE(runUntil(application, [&] { return !oursGot.empty() && oursGot.back() == "x"; }));
  EXPECT_EQ(oursGot, (std::vector<std::string>{"b", "x"}));
  EXPECT_EQ(heard, std::vector<std::string>{"A"});
}

}  // namespace
