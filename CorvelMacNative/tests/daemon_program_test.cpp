// The daemon run as the host runs it: command lines on standard input, event lines on standard
// output, and how it ends.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CorvelMacNative/platform/api/drawing/image_file.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"
#include "testing/test_support/video_shm_test_region.h"

namespace {

const std::string kProgram = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";
const std::vector<std::string> kDaemonArguments = {"--daemon", "--studio-url", "http://127.0.0.1:9/"};
const std::string kColourBarsWriter = CORVEL_BINARY_DIR "/testing/colour_bars_writer/colour_bars_writer";

// Polls `done` on the real clock for at most a minute.
bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Starts the daemon, writes `input` and leaves standard input open; returns what it wrote and its
// exit status once it ended on its own (or was killed after a minute, which fails the test).
test_support::SubprocessResult runWithInputOpen(const std::string& input, const std::string& scene) {
  test_support::SubprocessOptions options;
  options.environment = {{"CORVEL_PLATFORM_SCENE", scene}};
  options.input = input;
  options.keepInputOpen = true;
  options.timeLimit = std::chrono::minutes(1);
  test_support::SubprocessResult result = test_support::runSubprocess(kProgram, kDaemonArguments, options);
  EXPECT_FALSE(result.timedOut) << "the daemon did not end";
  return result;
}

class DaemonProgram : public ::testing::Test {
 protected:
  std::string writeScene(const std::string& json) {
    const std::string path = folder_.file("scene.json");
    std::ofstream(path) << json;
    return path;
  }

  test_support::TempFolder folder_;
};

TEST_F(DaemonProgram, DropsMalformedLinesReportsHotKeysAndQuits) {
  // F8 and Option-R are pressed right after launch; the default bindings report both.
  const std::string scene = writeScene(
      R"({"hotKeyPresses": [{"keyCode": 100, "modifiers": 0}, {"keyCode": 15, "modifiers": 2048}]})");
  const std::string input =
      "{\"cmd\":5}\n"
      "[]\n"
      "{}\n"
      "   \n"
      "{\"cmd\":\"show_subtitle\"\n"
      "{\"cmd\":\"show_menu_overlay\",\"boxes\":[{\"a\":" +
      std::string(1'000'000, '[') + std::string(1'000'000, ']') +
      "}]}\n"
      "{\"cmd\":\"no_such_command\"}\n"
      "{\"cmd\":\"set_display_awake\",\"level\":2}\n"
      "{\"cmd\":\"quit\"}\n";
  const test_support::SubprocessResult result = runWithInputOpen(input, scene);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "{\"event\":\"hotkey\",\"key\":\"f8\"}\n{\"event\":\"hotkey\",\"key\":\"alt_r\"}\n");
}

// Runs the daemon on `scene`, sends `input`, waits for `expected` on its output and quits it;
// returns everything it wrote and how it ended.
test_support::SubprocessResult runExpecting(const std::string& input, const std::string& expected,
                                            const std::string& scene,
                                            const std::map<std::string, std::string>& environment = {}) {
  test_support::SubprocessOptions options;
  options.environment = environment;
  options.environment["CORVEL_PLATFORM_SCENE"] = scene;
  test_support::ChildProcess daemon(kProgram, kDaemonArguments, options);
  EXPECT_TRUE(daemon.started());
  if (!input.empty()) {
    EXPECT_TRUE(daemon.send(input));
  }
  const std::string out = daemon.read(expected.size(), std::chrono::minutes(1));
  EXPECT_TRUE(daemon.send("{\"cmd\":\"quit\"}\n"));
  test_support::SubprocessResult result = daemon.finish(std::chrono::minutes(1));
  result.out = out + result.out;
  return result;
}

TEST_F(DaemonProgram, ReportsAScenePadAndItsStickButtonChord) {
  const std::string scene = writeScene(R"({"gamepads": [{"kind": "dualSense", "states": [
      {"afterMs": 50, "pressed": ["leftThumbstickButton"], "leftThumbstick": {"x": 1, "y": 0}},
      {"afterMs": 100, "pressed": ["leftThumbstickButton", "rightThumbstickButton"]}]}]})");
  const std::string expected =
      "{\"buttons\":0,\"event\":\"controller_state\",\"l2\":0,\"lx\":0,\"ly\":0,\"r2\":0,\"rx\":0,\"ry\":0}\n"
      "{\"buttons\":16384,\"event\":\"controller_state\",\"l2\":0,\"lx\":32767,\"ly\":0,\"r2\":0,\"rx\":0,"
      "\"ry\":0}\n"
      "{\"event\":\"controller_l3_r3\"}\n"
      "{\"buttons\":49152,\"event\":\"controller_state\",\"l2\":0,\"lx\":0,\"ly\":0,\"r2\":0,\"rx\":0,\"ry\":"
      "0}\n";
  const test_support::SubprocessResult result = runExpecting("", expected, scene);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
}

TEST_F(DaemonProgram, SavePanelReportsItsCancelOnce) {
  const std::string expected =
      "{\"cancelled\":true,\"event\":\"save_file_panel_done\",\"path\":\"\",\"reqId\":7}\n";
  const test_support::SubprocessResult result =
      runExpecting("{\"cmd\":\"save_file_panel\",\"reqId\":7}\n", expected, writeScene("{}"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, expected);
}

TEST_F(DaemonProgram, SubtitlesAndADragScriptedInTheScene) {
  // After the fifth command (drag mode on) the user drags the card by (-360, +306) in two steps
  // and presses Esc: the panel's origin goes from (160, 144) to (-20, 297), then (-200, 450).
  const std::string scene = writeScene(R"({
      "displays": [{"frame": {"x": 0, "y": 0, "width": 1440, "height": 900}}],
      "scriptedInput": [
        {"afterCommands": 5, "drag": {"from": {"x": 200, "y": 150}, "to": {"x": -160, "y": 456}, "steps": 2}},
        {"afterCommands": 5, "keyDown": {"keyCode": 53, "characters": "\u001b"}}]})");
  const auto anchor = [](double x, double y) {
    return nlohmann::json{{"event", "anchor_moved"}, {"x", (x + 560) / 1440}, {"y", 1 - y / 900}}.dump() +
           "\n";
  };
  const std::string expected = anchor(-20, 297) + anchor(-200, 450) + "{\"event\":\"drag_exited\"}\n";
  EXPECT_EQ(anchor(-200, 450), "{\"event\":\"anchor_moved\",\"x\":0.25,\"y\":0.5}\n");
  const std::string shot = folder_.file("screen.png");
  // The quit goes after the exit: one queued before it would end the daemon first.
  const test_support::SubprocessResult result = runExpecting(
      "{\"cmd\":\"config_overlay\",\"scrollLines\":3}\n"
      "{\"cmd\":\"show_subtitle\",\"seq\":1,\"speaker\":\"Lan\",\"vi\":\"Chúng ta đi thôi.\"}\n"
      "{\"cmd\":\"show_subtitle\",\"seq\":2,\"speaker\":\"Minh\",\"vi\":\"Chờ tôi với!\"}\n"
      "{\"cmd\":\"show_subtitle\",\"seq\":3,\"speaker\":\"Lan\",\"vi\":\"Nhanh lên nào.\"}\n"
      "{\"cmd\":\"set_drag_mode\",\"enabled\":true}\n",
      expected, scene, {{"CORVEL_PLATFORM_SCREENSHOT", shot}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, expected);

  // The card stays at its new place: the panel (10, 450, 1120, 320), in image rows 130 to 450.
  std::optional<platform::Bitmap> screen = platform::readImageFile(shot);
  ASSERT_TRUE(screen.has_value());
  // Light grey or white text; the lines may still be fading in when the screen is taken.
  const auto textPixels = [&](int top, int bottom) {
    int count = 0;
    for (int y = top; y < bottom; ++y) {
      const std::uint8_t* row = screen->row(y);
      for (int x = 10; x < 1130; ++x)
        count += row[4 * x] > 150 && row[4 * x + 1] > 150 && row[4 * x + 2] > 150;
    }
    return count;
  };
  EXPECT_GT(textPixels(130, 450), 500);
  EXPECT_EQ(textPixels(450, 900), 0) << "nothing left where the card was";
}

TEST_F(DaemonProgram, ARegionDragAndEscReportOnceAndEveryOtherOverlayCommandRunsSilently) {
  // The drag follows "select_roi" (the first command) across the middle of the screen; Esc follows
  // "show_menu_overlay" (the eighth), after every other overlay command has run.
  const std::string scene = writeScene(R"({
      "displays": [{"frame": {"x": 0, "y": 0, "width": 1440, "height": 900}}],
      "scriptedInput": [
        {"afterCommands": 1, "drag": {"from": {"x": 360, "y": 225}, "to": {"x": 1080, "y": 450}}},
        {"afterCommands": 8, "keyDown": {"keyCode": 53, "characters": "\u001b"}}]})");
  const std::string expected =
      "{\"event\":\"roi_selected\",\"h\":0.25,\"purpose\":\"subtitle\",\"w\":0.5,\"x\":0.25,\"y\":0.5}\n"
      "{\"event\":\"menu_overlay_dismissed\"}\n";
  const test_support::SubprocessResult result = runExpecting(
      "{\"cmd\":\"select_roi\"}\n"
      "{\"cmd\":\"hide_menu_overlay\"}\n"
      "{\"cmd\":\"show_quick_popup\",\"vi\":\"Xin chào\"}\n"
      "{\"cmd\":\"hide_quick_popup\"}\n"
      "{\"cmd\":\"set_roi_guide\",\"visible\":true}\n"
      "{\"cmd\":\"flash_roi_guide\",\"durationMs\":100}\n"
      "{\"cmd\":\"set_roi_guide\"}\n"
      "{\"cmd\":\"show_menu_overlay\",\"boxes\":[{\"x\":0.1,\"y\":0.1,\"w\":0.2,\"h\":0.05,\"vi\":\"Chơi\"}]}"
      "\n",
      expected, scene);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
}

TEST_F(DaemonProgram, EndOfInputRemovesTheRegionAndTheWakeSocketAndExitsZero) {
  video_region_test::ScopedRegionName name;
  video_region_test::WakeReceiver wake;  // also names its socket in the environment
  ASSERT_TRUE(wake.ok());
  const int fd = ::shm_open(name.name().c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);

  const test_support::SubprocessResult result = test_support::runSubprocess(
      kProgram, kDaemonArguments, {{"CORVEL_PLATFORM_SCENE", ""}},
      "{\"cmd\":\"update_hotkeys\",\"bindings\":[]}\n{\"cmd\":\"set_display_awake\",\"level\":1}");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_LT(::shm_open(name.name().c_str(), O_RDONLY, 0), 0);
  EXPECT_NE(::access(wake.path().c_str(), F_OK), 0);
}

TEST_F(DaemonProgram, StudioAddressFromTheEnvironmentWins) {
  const test_support::SubprocessResult result = test_support::runSubprocess(
      kProgram, {"--daemon", "--studio-url", "not a url"},
      {{"CORVEL_PLATFORM_SCENE", ""}, {"CORVEL_STUDIO_URL", "http://localhost:9/"}}, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
}

TEST_F(DaemonProgram, WritesItsScreenOnTerminationWhenAskedTo) {
  test_support::TempFolder folder;
  const std::string shot = folder.path() + "/screen.png";
  const test_support::SubprocessResult result = test_support::runSubprocess(
      kProgram, kDaemonArguments, {{"CORVEL_PLATFORM_SCENE", ""}, {"CORVEL_PLATFORM_SCREENSHOT", shot}},
      "{\"cmd\":\"quit\"}\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::optional<platform::Bitmap> screen = platform::readImageFile(shot);
  ASSERT_TRUE(screen.has_value());
  EXPECT_EQ(screen->width, 1920);  // the default scene's one display
  EXPECT_EQ(screen->height, 1080);
}

TEST_F(DaemonProgram, AScreenArBlockIsDrawnInPlaceOverTheScreen) {
  test_support::TempFolder folder;
  const std::string shot = folder.path() + "/screen.png";
  struct Counts {
    int blockRed = 0, blockWhite = 0, redAbove = 0, redBelow = 0;
  };
  // Shows the block, waits `settle` and ends the daemon, which takes the picture as it ends.
  const auto run = [&](std::chrono::milliseconds settle) -> std::optional<Counts> {
    test_support::SubprocessOptions options;
    options.environment = {{"CORVEL_PLATFORM_SCENE", ""}, {"CORVEL_PLATFORM_SCREENSHOT", shot}};
    test_support::ChildProcess daemon(kProgram, kDaemonArguments, options);
    EXPECT_TRUE(daemon.started());
    // A red block from (480, 540) to (960, 648) of the 1920 x 1080 screen.
    EXPECT_TRUE(daemon.send(
        R"({"cmd":"show_screen_ar","surfaces":[{"blocks":[{"vi":"Xin chào các bạn","x":0.25,"y":0.5,"w":0.25,)"
        R"("h":0.1,"bgTl":"#D01010","bgBr":"#D01010","fg":"#FFFFFF"}]}]})"
        "\n"));
    std::this_thread::sleep_for(settle);
    EXPECT_TRUE(daemon.send("{\"cmd\":\"quit\"}\n"));
    const test_support::SubprocessResult result = daemon.finish(std::chrono::minutes(1));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    const std::optional<platform::Bitmap> screen = platform::readImageFile(shot);
    if (!screen) return std::nullopt;
    const auto count = [&](int x0, int y0, int x1, int y1, auto&& test) {
      int n = 0;
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += test(screen->row(y) + 4 * x);
      return n;
    };
    const auto red = [](const std::uint8_t* p) {
      return p[2] > p[1] + 60 && p[2] > p[0] + 60;
    };  // B, G, R, A
    const auto white = [](const std::uint8_t* p) { return p[0] > 200 && p[1] > 200 && p[2] > 200; };
    return Counts{count(484, 544, 956, 644, red), count(484, 544, 956, 644, white),
                  count(0, 0, 1920, 530, red), count(0, 660, 1920, 1080, red)};
  };
  // The 0.17 s fade-in starts when the daemon has read the command; a daemon slow to start (a
  // sanitizer build on a loaded machine) gets a longer wait before the picture is judged.
  std::optional<Counts> counts;
  for (const auto settle :
       {std::chrono::milliseconds(700), std::chrono::milliseconds(2500), std::chrono::milliseconds(8000)}) {
    counts = run(settle);
    ASSERT_TRUE(counts.has_value());
    if (counts->blockRed > 472 * 100 * 8 / 10 && counts->blockWhite > 100) break;
  }
  EXPECT_GT(counts->blockRed, 472 * 100 * 8 / 10) << "the background fills the block";
  EXPECT_GT(counts->blockWhite, 100) << "with its text";
  EXPECT_EQ(counts->redAbove, 0) << "nothing above it";
  EXPECT_EQ(counts->redBelow, 0) << "nor below";
}

TEST_F(DaemonProgram, ThePlayerShowsAWritersColourBarsWhereItsVideoRectangleLies) {
  video_region_test::ScopedRegionName name;
  const std::string wakePath = folder_.file("wake.sock");
  const std::string shot = folder_.file("screen.png");

  test_support::SubprocessOptions writerOptions;
  writerOptions.environment = {{"CORVEL_VIDEO_WAKE_SOCK", wakePath}};
  test_support::ChildProcess writer(kColourBarsWriter, {}, writerOptions);
  ASSERT_TRUE(writer.started());
  std::optional<video_region_test::RawRegion> raw;
  ASSERT_TRUE(eventually([&] {
    raw.emplace(name.name());
    return raw->ok() && raw->u64(video_region_test::offset::publishSeq) > 0;
  }));

  test_support::SubprocessOptions options;
  options.environment = {{"CORVEL_PLATFORM_SCENE", ""},
                         {"CORVEL_VIDEO_WAKE_SOCK", wakePath},
                         {"CORVEL_PLATFORM_SCREENSHOT", shot}};
  test_support::ChildProcess daemon(kProgram, kDaemonArguments, options);
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.send("{\"cmd\":\"open_ps5_player\"}\n"));
  // The player pins the slot of each frame it draws until the GPU has drawn and shown it. The
  // first frame cannot be dropped (nothing is in flight before it): once the slots pinned at the
  // first sight of a pin are free again, a frame is on the screen.
  std::uint32_t firstPins = 0;
  ASSERT_TRUE(eventually([&] {
    firstPins = raw->u32(video_region_test::offset::readerPinMask);
    return firstPins != 0;
  }));
  ASSERT_TRUE(
      eventually([&] { return (raw->u32(video_region_test::offset::readerPinMask) & firstPins) == 0; }));
  const test_support::SubprocessResult result = daemon.finish(std::chrono::minutes(1));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_LT(::shm_open(name.name().c_str(), O_RDONLY, 0), 0) << "end of input removes the region name";
  EXPECT_NE(::access(wakePath.c_str(), F_OK), 0) << "and the wake socket path";
  EXPECT_EQ(writer.finish().status, 0);

  // Where the player's video rectangle lies: a 16:9 picture in the centred window's content of
  // 1280 x 760 below the 42-point HUD strip (screen points, y upward, one pixel per point).
  platform::MainQueue queue;
  platform::Application application(queue, {{1, "Built-in", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1}});
  using namespace platform::style;
  platform::Window model(application, {0, 0, 1280, 760}, titled | closable | miniaturizable | resizable);
  model.center();
  const platform::Rect content = model.contentRect();
  const double height = content.height - 42;
  const double width = height * 16 / 9;
  const double left = content.x + (content.width - width) / 2;
  const int row = int(1080 - (content.y + height / 2));

  const std::optional<platform::Bitmap> screen = platform::readImageFile(shot);
  ASSERT_TRUE(screen.has_value());
  struct Bar {
    const char* name;
    int r, g, b;
  };
  const Bar bars[] = {{"white", 255, 255, 255}, {"yellow", 255, 255, 0},  {"cyan", 0, 255, 255},
                      {"green", 0, 255, 0},     {"magenta", 255, 0, 255}, {"red", 255, 0, 0},
                      {"blue", 0, 0, 255},      {"black", 0, 0, 0}};
  for (int i = 0; i < 8; ++i) {
    const int x = int(left + (i + 0.5) * width / 8);
    const std::uint8_t* pixel = screen->row(row) + 4 * x;  // BGRA
    EXPECT_NEAR(pixel[2], bars[i].r, 40) << bars[i].name;
    EXPECT_NEAR(pixel[1], bars[i].g, 40) << bars[i].name;
    EXPECT_NEAR(pixel[0], bars[i].b, 40) << bars[i].name;
  }
  // Above the picture lies the HUD strip, not the video.
  const std::uint8_t* strip =
      screen->row(int(1080 - (content.y + content.height - 21))) + 4 * int(left + width / 16);
  EXPECT_LT(strip[0] + strip[1] + strip[2], 3 * 60);
}

}  // namespace
