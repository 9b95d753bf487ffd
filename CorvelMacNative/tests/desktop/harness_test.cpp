// The desktop tests' own harness: a private Xvfb that shows what is drawn on it, input that reaches
// a window through XTest, and the compositing and window managers started and stopped on it.
// GoogleTest comes before Xlib, whose macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include "testing/desktop/x_input.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"

namespace {

using desktop_test::XInput;
using desktop_test::XServer;

Window colouredWindow(Display* display, int x, int y, int size, unsigned long rgb) {
  XSetWindowAttributes attributes{};
  attributes.background_pixel = rgb;
  attributes.override_redirect = True;
  attributes.event_mask = KeyPressMask | ButtonPressMask;
  const Window window =
      XCreateWindow(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(size),
                    static_cast<unsigned>(size), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(display, window);
  XSync(display, False);
  return window;
}

// The next event of `type` for the window within the deadline.
bool nextEvent(Display* display, Window window, int type, XEvent& event) {
  return desktop_test::pollUntil(
      [&] { return XCheckTypedWindowEvent(display, window, type, &event) == True; }, std::chrono::seconds(5));
}

TEST(DesktopTestHarness, DrawnPixelsReachTheRootAndXTestInputReachesTheWindow) {
  XServer server;
  if (!server.ok()) GTEST_SKIP() << server.whyNot();
  Display* display = server.display();
  const Window window = colouredWindow(display, 100, 120, 40, 0xCC2010);
  std::uint32_t seen = 0;
  EXPECT_TRUE(desktop_test::waitForPixel(display, 110, 130, 0xCC2010, 0, std::chrono::seconds(5), &seen))
      << std::hex << seen;
  // Outside the window the server's background stays.
  EXPECT_FALSE(
      desktop_test::colourNear(desktop_test::grabRoot(display, 99, 119, 1, 1).at(99, 119), 0xCC2010));

  XInput input(display);
  ASSERT_TRUE(input.available());
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XEvent event{};
  input.click(115, 135);
  ASSERT_TRUE(nextEvent(display, window, ButtonPress, event));
  EXPECT_EQ(event.xbutton.x, 15);
  EXPECT_EQ(event.xbutton.y, 15);

  ASSERT_TRUE(input.tap(XK_r, {XK_Alt_L}));
  ASSERT_TRUE(nextEvent(display, window, KeyPress, event));
  EXPECT_EQ(XLookupKeysym(&event.xkey, 0), static_cast<KeySym>(XK_Alt_L));
  ASSERT_TRUE(nextEvent(display, window, KeyPress, event));
  EXPECT_EQ(XLookupKeysym(&event.xkey, 0), static_cast<KeySym>(XK_r));
  EXPECT_NE(event.xkey.state & desktop_test::modifierMaskOf(display, XK_Alt_L), 0u);

  // A lock key stays on after its tap until tapped again.
  ASSERT_TRUE(input.toggleLock(XK_Num_Lock));
  EXPECT_TRUE(input.lockOn(XK_Num_Lock));
  ASSERT_TRUE(input.toggleLock(XK_Num_Lock));
  EXPECT_FALSE(input.lockOn(XK_Num_Lock));
}

TEST(DesktopTestHarness, CompositorComesAndGoesAndTheWindowManagerAnnouncesItself) {
  XServer server({.compositor = true, .windowManager = true});
  if (!server.ok()) GTEST_SKIP() << server.whyNot();
  Display* display = server.display();
  const Atom selection = XInternAtom(display, "_NET_WM_CM_S0", False);
  EXPECT_NE(XGetSelectionOwner(display, selection), static_cast<Window>(None));
  ASSERT_TRUE(server.stopCompositor());
  EXPECT_EQ(XGetSelectionOwner(display, selection), static_cast<Window>(None));
  ASSERT_TRUE(server.startCompositor());
  EXPECT_NE(XGetSelectionOwner(display, selection), static_cast<Window>(None));

  // A managed window is framed by the window manager: its parent is no longer the root.
  XSetWindowAttributes attributes{};
  attributes.background_pixel = 0x2040A0;
  const Window window = XCreateWindow(display, DefaultRootWindow(display), 50, 50, 200, 100, 0,
                                      CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attributes);
  XMapWindow(display, window);
  XSync(display, False);
  EXPECT_TRUE(desktop_test::pollUntil([&] {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XQueryTree(display, window, &root, &parent, &children, &count);
    if (children != nullptr) XFree(children);
    return parent != root;
  }));
}

// Another client's window vanishing while the test reads it (as the program's windows do while the
// test walks the tree): under IgnoreXErrors the reads fail and the test process goes on.
TEST(DesktopTestHarness, ReadingAWindowThatVanishedFailsTheReadNotTheTest) {
  XServer server;
  if (!server.ok()) GTEST_SKIP() << server.whyNot();
  Display* display = server.display();
  Display* other = XOpenDisplay(server.name().c_str());
  ASSERT_NE(other, nullptr);
  const Window window = colouredWindow(other, 10, 10, 20, 0x102030);
  XDestroyWindow(other, window);
  XSync(other, False);
  XCloseDisplay(other);

  const desktop_test::IgnoreXErrors ignore(display);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  EXPECT_NE(XGetWindowProperty(display, window, XInternAtom(display, "WM_NAME", False), 0, 64, False,
                               AnyPropertyType, &type, &format, &count, &after, &data),
            Success);
  EXPECT_EQ(data, nullptr);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned childCount = 0;
  EXPECT_EQ(XQueryTree(display, window, &root, &parent, &children, &childCount), 0);
  XClassHint hint{};
  EXPECT_EQ(XGetClassHint(display, window, &hint), 0);
  XWindowAttributes attributes{};
  EXPECT_EQ(XGetWindowAttributes(display, window, &attributes), 0);
  // The connection still works.
  XSync(display, False);
  EXPECT_NE(XInternAtom(display, "WM_NAME", True), static_cast<Atom>(None));
}

}  // namespace
