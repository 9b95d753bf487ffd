// Screens from the X server's RandR monitors: two monitors that the test sets are two screens,
// the primary first, in bottom-left screen points; the work area narrows the visible frames.
#include "CorvelMacNative/platform/desktop/x11_screens.h"

#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include "testing/desktop/x_monitors.h"
#include "testing/desktop/x_server.h"
// clang-format on

namespace {

using platform::Rect;

TEST(X11Screens, TwoMonitorsAreTwoScreensPrimaryFirst) {
  desktop_test::XServer server({.width = 1600, .height = 900});
  if (!server.ok()) GTEST_SKIP() << server.whyNot();
  ::Display* display = server.display();
  // One screen for the whole root to begin with.
  auto screens = platform::desktop::readScreens(display);
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].frame, (Rect{0, 0, 1600, 900}));

  // The left monitor takes over the server's output; the right one, shorter and lower, is primary.
  XRRScreenResources* resources = XRRGetScreenResources(display, DefaultRootWindow(display));
  ASSERT_NE(resources, nullptr);
  ASSERT_GE(resources->noutput, 1);
  const RROutput output = resources->outputs[0];
  XRRFreeScreenResources(resources);
  desktop_test::setMonitor(display, "LEFT", 0, 0, 1000, 900, false, {output});
  desktop_test::setMonitor(display, "RIGHT", 1000, 300, 600, 600, true, {});

  screens = platform::desktop::readScreens(display);
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].name, "RIGHT");
  EXPECT_EQ(screens[0].frame, (Rect{0, 0, 600, 600}));
  EXPECT_EQ(screens[1].name, "LEFT");
  // Left of the primary, reaching 300 points above its top.
  EXPECT_EQ(screens[1].frame, (Rect{-1000, 0, 1000, 900}));
  EXPECT_NE(screens[0].id, screens[1].id);

  // A work area 40 pixels below the top (a panel) narrows each monitor it covers.
  const long area[4] = {0, 40, 1600, 860};
  XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_WORKAREA", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(area), 4);
  XSync(display, False);
  screens = platform::desktop::readScreens(display);
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].visibleFrame, (Rect{0, 0, 600, 600}));
  EXPECT_EQ(screens[1].visibleFrame, (Rect{-1000, 0, 1000, 860}));
}

}  // namespace
