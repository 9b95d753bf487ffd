// Bringing another application forward on an X11 desktop, with and without a window manager:
// two test clients, one covering the other; activating the covered one's process puts its window
// in front with the input focus, and a process without a shown window is refused.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include "CorvelMacNative/platform/desktop/capture/x_application_activation.h"
#include "CorvelMacNative/tests/desktop_capture/client_window.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"

namespace {

using desktop_test::TestWindow;

// The root position of a window's pixel (x, y).
std::pair<int, int> onRoot(Display* display, Window window, int x, int y) {
  int rootX = 0, rootY = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY, &child);
  return {rootX, rootY};
}

Window focused(Display* display) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  return focus;
}

// Which client's frame the root shows at `at` (the client's pixels carry their frame number in
// blue), once it is `frame`; and the focus once it is `window`.
bool showsInFront(Display* display, std::pair<int, int> at, unsigned frame, Window window) {
  return desktop_test::pollUntil([&] {
    const desktop_test::ScreenImage image = desktop_test::grabRoot(display, at.first, at.second, 1, 1);
    return !image.empty() && (image.at(at.first, at.second) & 0xff) == frame && focused(display) == window;
  });
}

void activatesTheCoveredWindow(bool windowManager) {
  desktop_test::XServer server(desktop_test::XServerOptions{.windowManager = windowManager});
  if (!server.ok()) GTEST_SKIP() << "no X server: " << server.whyNot();
  server.exportDisplay();
  Display* display = server.display();

  TestWindow game(server,
                  {"--title", "Game", "--x", "100", "--y", "100", "--width", "300", "--height", "200"});
  TestWindow other(server,
                   {"--title", "Other", "--x", "200", "--y", "150", "--width", "300", "--height", "200"});
  TestWindow hidden(server, {"--title", "Hidden", "--unmapped"});
  ASSERT_NE(game.id(), 0u);
  ASSERT_NE(other.id(), 0u);
  ASSERT_NE(hidden.id(), 0u);
  ASSERT_TRUE(other.command("frame 9"));
  // A point both windows cover: the game's (250, 150), which the other window lies over.
  const std::pair<int, int> overlap = onRoot(display, game.id(), 250, 150);
  ASSERT_EQ(onRoot(display, other.id(), 0, 0).first <= overlap.first, true);
  // Without a window manager nobody focuses a new window: give the other one the focus first.
  if (!windowManager) {
    XSetInputFocus(display, other.id(), RevertToParent, CurrentTime);
    XSync(display, False);
  }
  ASSERT_TRUE(showsInFront(display, overlap, 9, other.id())) << "the other window must cover the game first";

  // The user's request and then an application's: each brings its window forward.
  EXPECT_TRUE(platform::desktop::activateXApplication(game.pid(), /*ignoringOtherApps=*/true));
  EXPECT_TRUE(showsInFront(display, overlap, 1, game.id()));
  EXPECT_TRUE(platform::desktop::activateXApplication(other.pid(), /*ignoringOtherApps=*/false));
  EXPECT_TRUE(showsInFront(display, overlap, 9, other.id()));

  // No shown window to activate: a process with only an unmapped window, one with none (this test),
  // and no process at all.
  for (const std::int32_t pid : {hidden.pid(), static_cast<std::int32_t>(::getpid()), 0}) {
    EXPECT_FALSE(platform::desktop::activateXApplication(pid, true)) << pid;
  }
  EXPECT_TRUE(showsInFront(display, overlap, 9, other.id()));
}

TEST(XApplicationActivation, WithoutAWindowManagerTheWindowIsRaisedAndFocused) {
  activatesTheCoveredWindow(false);
}

TEST(XApplicationActivation, UnderAWindowManagerItIsAskedToActivateTheWindow) {
  activatesTheCoveredWindow(true);
}

}  // namespace
