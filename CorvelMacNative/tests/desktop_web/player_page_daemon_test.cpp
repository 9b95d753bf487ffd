// The console player's page on the desktop, with the daemon on a private X server (with a window
// manager) and a writer publishing colour bars into the video region: the page is composed above
// the video as one picture (its strip at the top over the bars' window, an expanded box opaque over
// the video with the bars through the page's clear rest), and the user's clicks on it reach it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/tests/desktop_web/fake_desktop_handlers.h"
#include "CorvelMacNative/tests/desktop_web/our_windows.h"
#include "testing/desktop/page_server.h"
#include "testing/desktop/x_input.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"
#include "testing/test_support/video_shm_test_region.h"

namespace {

using web_test::ourManagedWindows;
using web_test::windowName;

const std::string kProgram = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";
const std::string kColourBarsWriter = CORVEL_BINARY_DIR "/testing/colour_bars_writer/colour_bars_writer";
const std::string kPlayerTitle = "Tessavane • Chơi PS5 trực tiếp";
constexpr int kStrip = 42;  // the page's strip above the video, in pixels
constexpr std::uint32_t kStripColour = 0xC03030;
constexpr std::uint32_t kBoxColour = 0x30C030;

// The player's page: a strip with two buttons (one retitles the window, one expands the page and
// shows a box below the strip); the rest of the page is clear.
const char kPlayerPage[] =
    "<!doctype html><html><body style='margin:0;background:transparent'>"
    "<div style='position:fixed;left:0;top:0;right:0;height:42px;background:#c03030'>"
    "<button id=title style='position:absolute;left:0;top:0;width:100px;height:42px;border:0;"
    "background:#c0c030'>t</button>"
    "<button id=expand style='position:absolute;left:100px;top:0;width:100px;height:42px;border:0;"
    "background:#30c0c0'>e</button></div>"
    "<div id=box style='display:none;position:fixed;left:0;top:42px;width:400px;height:300px;"
    "background:#30c030'></div><script>"
    "function post(m) { window.webkit.messageHandlers.corvelPlayer.postMessage(m); }"
    "title.onclick = () => post({cmd: 'setTitle', title: 'Clicked title'});"
    "expand.onclick = () => { box.style.display = 'block'; post({cmd: 'setHudExpanded', expanded: true}); };"
    "fetch('/player-loaded');"
    "</script></body></html>";

struct Bar {
  const char* name;
  std::uint32_t rgb;
};
constexpr Bar kBars[] = {{"white", 0xFFFFFF}, {"yellow", 0xFFFF00},  {"cyan", 0x00FFFF},
                         {"green", 0x00FF00}, {"magenta", 0xFF00FF}, {"red", 0xFF0000},
                         {"blue", 0x0000FF},  {"black", 0x000000}};

class PlayerPageDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.ok()) GTEST_SKIP() << server_.whyNot();
    ASSERT_TRUE(local_.ok());
    local_.serve("/", "<!doctype html><p>studio</p>");
    local_.serve("/ps5-player", kPlayerPage);
    local_.serve("/player-loaded", "ok");

    test_support::SubprocessOptions writerOptions;
    writerOptions.environment = {{"CORVEL_VIDEO_WAKE_SOCK", wakePath_}};
    writer_ = std::make_unique<test_support::ChildProcess>(kColourBarsWriter, std::vector<std::string>{},
                                                           writerOptions);
    ASSERT_TRUE(writer_->started());
    ASSERT_TRUE(desktop_test::pollUntil([&] {
      raw_.emplace(region_.name());
      return raw_->ok() && raw_->u64(video_region_test::offset::publishSeq) > 0;
    }));

    test_support::SubprocessOptions options = web_test::desktopDaemonOptions(handlers_, server_.name());
    options.environment["CORVEL_VIDEO_WAKE_SOCK"] = wakePath_;
    daemon_ = std::make_unique<test_support::ChildProcess>(
        kProgram, std::vector<std::string>{"--daemon", "--studio-url", local_.url("/")}, options);
    ASSERT_TRUE(daemon_->started());
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->send("{\"cmd\":\"quit\"}\n");
      const test_support::SubprocessResult result = daemon_->finish(std::chrono::minutes(1));
      EXPECT_EQ(result.status, 0) << result.err;
    }
    if (writer_) writer_->finish();
  }

  // The player's window and the root position of its content's top left.
  bool findPlayer(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return desktop_test::pollUntil(
        [&] {
          const std::vector<::Window> ours = ourManagedWindows(x());
          const desktop_test::IgnoreXErrors ignore(x());
          for (::Window window : ours) {
            // Found once by its first title, which the page may change.
            if (player_ != 0 ? window != player_ : windowName(x(), window) != kPlayerTitle) continue;
            XWindowAttributes attributes{};
            ::Window child = 0;
            if (XGetWindowAttributes(x(), window, &attributes) == 0 || attributes.map_state != IsViewable ||
                XTranslateCoordinates(x(), window, DefaultRootWindow(x()), 0, 0, &left_, &top_, &child) ==
                    0) {
              continue;
            }
            player_ = window;
            width_ = attributes.width;
            height_ = attributes.height;
            return true;
          }
          return false;
        },
        limit);
  }

  // Whether the content's pixel at (x, y) (top-left origin) comes to be within 40 of `rgb` in
  // each channel (the video's colours pass through a conversion and scaling).
  bool shows(int x, int y, std::uint32_t rgb, int tolerance = 40) {
    std::uint32_t seen = 0;
    const bool shown = desktop_test::pollUntil(
        [&] {
          // The window manager may still move the window: its place is read each time.
          if (!findPlayer(std::chrono::milliseconds(0))) return false;
          seen = desktop_test::grabRoot(this->x(), left_ + x, top_ + y, 1, 1).at(left_ + x, top_ + y);
          return desktop_test::colourNear(seen, rgb, tolerance);
        },
        std::chrono::seconds(20));
    if (!shown) ADD_FAILURE() << "at " << x << "," << y << ": " << std::hex << seen << " not " << rgb;
    return shown;
  }

  // The centre of each bar where the player puts the 16:9 picture below the strip.
  std::vector<std::pair<int, int>> barCentres() const {
    const double height = height_ - kStrip;
    const double width = height * 16 / 9;
    const double left = (width_ - width) / 2;
    std::vector<std::pair<int, int>> centres;
    for (int i = 0; i < 8; ++i)
      centres.emplace_back(int(left + (i + 0.5) * width / 8), int(kStrip + height * 0.75));
    return centres;
  }

  Display* x() { return server_.display(); }

  desktop_test::XServer server_{{.width = 1600, .height = 1000, .windowManager = true}};
  web_test::FakeDesktopHandlers handlers_;
  desktop_test::PageServer local_{"127.0.0.1"};
  video_region_test::ScopedRegionName region_;
  test_support::TempFolder folder_;
  std::string wakePath_ = folder_.file("wake.sock");
  std::optional<video_region_test::RawRegion> raw_;
  std::unique_ptr<test_support::ChildProcess> writer_;
  std::unique_ptr<test_support::ChildProcess> daemon_;
  ::Window player_ = 0;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
};

TEST_F(PlayerPageDaemon, ThePageIsComposedAboveTheVideoAndTakesTheUsersClicks) {
  ASSERT_TRUE(daemon_->send("{\"cmd\":\"open_ps5_player\"}\n"));
  ASSERT_TRUE(desktop_test::pollUntil([&] { return local_.wasRequested("/player-loaded"); },
                                      std::chrono::seconds(20)));
  ASSERT_TRUE(findPlayer()) << "no player window";

  // The strip at the top, the bars below it.
  EXPECT_TRUE(shows(width_ - 100, kStrip / 2, kStripColour, 3));
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(kBars[i].name);
    EXPECT_TRUE(shows(barCentres()[i].first, barCentres()[i].second, kBars[i].rgb));
  }

  // A click on the page's title button reaches the page, whose message retitles the window.
  desktop_test::XInput input(x());
  ASSERT_TRUE(findPlayer());
  input.click(left_ + 50, top_ + kStrip / 2);
  EXPECT_TRUE(desktop_test::pollUntil([&] { return windowName(x(), player_) == "Clicked title"; },
                                      std::chrono::seconds(10)))
      << windowName(x(), player_);

  // Expanded: the page's box is opaque over the video, the bars show through the page's clear
  // rest, the strip stays.
  ASSERT_TRUE(findPlayer());
  input.click(left_ + 150, top_ + kStrip / 2);
  EXPECT_TRUE(shows(200, kStrip + 150, kBoxColour, 3));
  for (std::size_t i = 4; i < 8; ++i) {
    SCOPED_TRACE(kBars[i].name);
    EXPECT_TRUE(shows(barCentres()[i].first, barCentres()[i].second, kBars[i].rgb));
  }
  EXPECT_TRUE(shows(width_ - 100, kStrip / 2, kStripColour, 3));
}

}  // namespace
