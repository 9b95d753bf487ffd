// The console player on a private X server as the user sees it: the daemon on the desktop, a
// writer publishing NV12 colour bars into the video region, and the player window read off the
// root where the player's video rectangle puts the picture.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include "testing/desktop/x_input.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"
#include "testing/desktop/x_test_window.h"
#include "testing/desktop/x_window_tree.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"
#include "testing/test_support/video_shm_test_region.h"
// clang-format on

namespace {

using desktop_test::allWindows;
using desktop_test::propertyText;

using nlohmann::json;

const std::string kProgram = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";
const std::string kColourBarsWriter = CORVEL_BINARY_DIR "/testing/colour_bars_writer/colour_bars_writer";
const std::string kPlayerTitle = "Tessavane • Chơi PS5 trực tiếp";
constexpr int kStrip = 42;  // the page's strip above the video outside full screen

// The writer's eight bars, left to right.
constexpr std::uint32_t kBars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                   0xff00ff, 0xff0000, 0x0000ff, 0x000000};

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where the player puts a 16:9 picture in a window whose content lies at `content` (root pixels):
// below the strip outside full screen, fitted and centred.
Area videoRect(const Area& content, bool fullScreen) {
  const int strip = fullScreen ? 0 : kStrip;
  const double width = content.width, height = content.height - strip;
  const double ratio = 16.0 / 9.0;
  if (ratio < width / height) {
    const double w = ratio * height;
    return {int(content.x + (width - w) / 2), content.y + strip, int(w), int(height)};
  }
  const double h = width / ratio;
  return {content.x, int(content.y + strip + (height - h) / 2), int(width), int(h)};
}

// Whether the root shows the bars across `video`, each checked in its middle near the top, at half
// height and near the bottom.
bool showsBars(const desktop_test::ScreenImage& image, const Area& video) {
  // A window being mapped again may not have its size yet.
  if (video.width < 16 || video.height < 8 || video.x < image.x || video.y < image.y ||
      video.x + video.width > image.x + image.width || video.y + video.height > image.y + image.height) {
    return false;
  }
  for (int bar = 0; bar < 8; ++bar) {
    const int x = video.x + (2 * bar + 1) * video.width / 16;
    for (const int y : {video.y + 3, video.y + video.height / 2, video.y + video.height - 4}) {
      if (!desktop_test::colourNear(image.at(x, y), kBars[bar], 40)) return false;
    }
  }
  return true;
}

class DesktopPlayerWindow : public ::testing::Test {
 protected:
  void start(desktop_test::XServerOptions options) {
    // Windows may go between listing and asking after them.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    server_ = std::make_unique<desktop_test::XServer>(options);
    if (!server_->ok()) GTEST_SKIP() << server_->whyNot();
    wakePath_ = folder_.file("wake.sock");
    test_support::SubprocessOptions writerOptions;
    writerOptions.environment = {{"CORVEL_VIDEO_WAKE_SOCK", wakePath_}};
    writerOptions.keepInputOpen = true;
    writer_ = std::make_unique<test_support::ChildProcess>(kColourBarsWriter, std::vector<std::string>{},
                                                           writerOptions);
    ASSERT_TRUE(writer_->started());
    test_support::SubprocessOptions run;
    run.environment = {
        {"CORVEL_PLATFORM", "desktop"}, {"DISPLAY", server_->name()}, {"CORVEL_VIDEO_WAKE_SOCK", wakePath_}};
    run.unset = {"CORVEL_PLATFORM_SCENE"};
    daemon_ = std::make_unique<test_support::ChildProcess>(
        kProgram, std::vector<std::string>{"--daemon", "--studio-url", "http://127.0.0.1:9/"}, run);
    ASSERT_TRUE(daemon_->started());
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->send("{\"cmd\":\"quit\"}\n");
      const test_support::SubprocessResult result = daemon_->finish();
      EXPECT_EQ(result.status, 0) << result.err;
      if (HasFailure()) fprintf(stderr, "%s", result.err.c_str());
    }
    if (writer_) writer_->finish();
  }

  Display* x() { return server_->display(); }

  // The player window (ours, titled, viewable), 0 when none shows.
  ::Window playerWindow() {
    for (::Window window : allWindows(x())) {
      XWindowAttributes attributes{};
      if (propertyText(x(), window, "_NET_WM_NAME") == kPlayerTitle &&
          XGetWindowAttributes(x(), window, &attributes) != 0 && attributes.map_state == IsViewable) {
        return window;
      }
    }
    return 0;
  }

  // The window's content in root pixels.
  Area contentOf(::Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(x(), window, &attributes);
    int rootX = 0, rootY = 0;
    ::Window child = 0;
    XTranslateCoordinates(x(), window, DefaultRootWindow(x()), 0, 0, &rootX, &rootY, &child);
    return {rootX, rootY, attributes.width, attributes.height};
  }

  // Opens the player and waits for its window; the window, or 0.
  ::Window openPlayer() {
    if (!daemon_->send("{\"cmd\":\"open_ps5_player\"}\n")) return 0;
    ::Window window = 0;
    desktop_test::pollUntil([&] { return (window = playerWindow()) != 0; }, std::chrono::seconds(20));
    return window;
  }

  // Polls until the bars show where the player's video rectangle lies in the window now.
  bool barsShown(::Window window, bool fullScreen = false, Area* at = nullptr) {
    Area video;
    const bool shown = desktop_test::pollUntil(
        [&] {
          video = videoRect(contentOf(window), fullScreen);
          return showsBars(desktop_test::grabRoot(x()), video);
        },
        std::chrono::seconds(20));
    if (at != nullptr) *at = video;
    return shown;
  }

  std::unique_ptr<desktop_test::XServer> server_;
  test_support::TempFolder folder_;
  video_region_test::ScopedRegionName region_;
  std::string wakePath_;
  std::unique_ptr<test_support::ChildProcess> writer_;
  std::unique_ptr<test_support::ChildProcess> daemon_;
};

TEST_F(DesktopPlayerWindow, TheWritersBarsShowWhereTheVideoRectangleLies) {
  start({.width = 1920, .height = 1080});
  if (IsSkipped() || HasFatalFailure()) return;
  const ::Window window = openPlayer();
  ASSERT_NE(window, 0u) << "no player window appeared";
  Area video;
  EXPECT_TRUE(barsShown(window, false, &video))
      << "at " << video.x << "," << video.y << " " << video.width << "x" << video.height;
  // The strip above the picture is not the video.
  const Area content = contentOf(window);
  const desktop_test::ScreenImage strip =
      desktop_test::grabRoot(x(), content.x, content.y, content.width, kStrip);
  EXPECT_FALSE(
      desktop_test::colourNear(strip.at(video.x + video.width / 16, content.y + kStrip / 2), kBars[0], 40));
}

// A frame of the player drawn lately: the reader's pin mask was written in the last `within`.
// The player pins the slot of each frame it takes from the region, so the time of the last pin
// change says when it last ticked.
std::int64_t lastPinChange(const video_region_test::RawRegion& region) {
  return std::int64_t(region.u64(video_region_test::offset::pinMaskTimeMs));
}

// Under a window manager: F11 makes the window cover the monitor with the bars rescaled to it, Esc
// brings it back; while minimised or wholly covered the player takes no frames, and once shown
// again it draws at once.
TEST_F(DesktopPlayerWindow, FullScreenMinimiseAndCoverUnderAWindowManager) {
  start({.width = 1600, .height = 900, .windowManager = true});
  if (IsSkipped() || HasFatalFailure()) return;
  const ::Window window = openPlayer();
  ASSERT_NE(window, 0u) << "no player window appeared";
  ASSERT_TRUE(barsShown(window));
  const Area before = contentOf(window);
  video_region_test::RawRegion region(region_.name());
  ASSERT_TRUE(region.ok());

  desktop_test::XInput input(x());
  ASSERT_TRUE(input.available());
  // Keys go to the window with the keyboard focus (the window or one inside it).
  ASSERT_TRUE(desktop_test::pollUntil([&] {
    ::Window focus = 0, root = 0, parent = 0, *children = nullptr;
    int revert = 0;
    unsigned count = 0;
    XGetInputFocus(x(), &focus, &revert);
    while (focus != window && focus > PointerRoot &&
           XQueryTree(x(), focus, &root, &parent, &children, &count) != 0) {
      if (children != nullptr) XFree(children);
      focus = parent == root ? 0 : parent;
    }
    return focus == window;
  })) << "the player has the keyboard focus";
  ASSERT_TRUE(input.tap(XK_F11));
  ASSERT_TRUE(desktop_test::pollUntil([&] {
    const Area now = contentOf(window);
    return now.x == 0 && now.y == 0 && now.width == 1600 && now.height == 900;
  })) << "full screen covers the monitor";
  Area video;
  EXPECT_TRUE(barsShown(window, true, &video));
  EXPECT_EQ(video.width, 1600);

  ASSERT_TRUE(input.tap(XK_Escape));
  ASSERT_TRUE(desktop_test::pollUntil([&] {
    const Area now = contentOf(window);
    return now.width == before.width && now.height == before.height;
  })) << "Esc leaves full screen";
  EXPECT_TRUE(barsShown(window));

  // Stopped: the pins stay as they were for a second (the writer publishes all the while).
  const auto stopsTicking = [&] {
    std::int64_t last = lastPinChange(region);
    auto since = std::chrono::steady_clock::now();
    return desktop_test::pollUntil(
        [&] {
          const std::int64_t now = lastPinChange(region);
          if (now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - since > std::chrono::seconds(1);
        },
        std::chrono::seconds(20));
  };
  const auto ticksAgain = [&] {
    const std::int64_t last = lastPinChange(region);
    return desktop_test::pollUntil([&] { return lastPinChange(region) != last; });
  };

  XIconifyWindow(x(), window, DefaultScreen(x()));
  XSync(x(), False);
  EXPECT_TRUE(desktop_test::pollUntil([&] { return playerWindow() == 0; }))
      << "the window manager iconified it";
  EXPECT_TRUE(stopsTicking()) << "a minimised player takes no frames";
  XMapRaised(x(), window);
  XSync(x(), False);
  EXPECT_TRUE(ticksAgain()) << "shown again, it draws";
  EXPECT_TRUE(barsShown(window));

  {
    const desktop_test::TestWindow cover(x(), 0, 0, 1600, 900, 0x102030);
    EXPECT_TRUE(stopsTicking()) << "a wholly covered player takes no frames";
  }
  XSync(x(), False);
  EXPECT_TRUE(ticksAgain()) << "uncovered, it draws";
  EXPECT_TRUE(barsShown(window));
}

// Closing through the window manager (its close button's WM_DELETE_WINDOW) closes the player once
// and removes the wake socket's path.
TEST_F(DesktopPlayerWindow, ClosingThroughTheWindowManagerTellsTheHostOnce) {
  start({.windowManager = true});
  if (IsSkipped() || HasFatalFailure()) return;
  const ::Window window = openPlayer();
  ASSERT_NE(window, 0u) << "no player window appeared";
  ASSERT_TRUE(desktop_test::pollUntil([&] { return ::access(wakePath_.c_str(), F_OK) == 0; }));

  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(x(), "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = long(XInternAtom(x(), "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(x(), window, False, NoEventMask, &close);
  XSync(x(), False);

  EXPECT_TRUE(desktop_test::pollUntil([&] { return playerWindow() == 0; })) << "the window goes";
  EXPECT_TRUE(desktop_test::pollUntil([&] { return ::access(wakePath_.c_str(), F_OK) != 0; }))
      << "and the wake socket's path";
  daemon_->send(R"({"cmd":"quit"})"
                "\n");
  const test_support::SubprocessResult result = daemon_->finish();
  daemon_.reset();
  EXPECT_EQ(result.status, 0) << result.err;
  std::size_t closed = 0;
  for (std::size_t at = result.out.find("ps5_player_closed"); at != std::string::npos;
       at = result.out.find("ps5_player_closed", at + 1)) {
    ++closed;
  }
  EXPECT_EQ(closed, 1u) << result.out;
}

}  // namespace
