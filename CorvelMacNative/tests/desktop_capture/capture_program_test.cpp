// The command-line capture modes of the executable on the desktop backend (CORVEL_PLATFORM=desktop),
// on an Xvfb and a PulseAudio server of the test's own: the window list, a window stream and
// one-shot pictures, the permissions, the audio inputs and the system-audio tap, and pictures of
// the display while the daemon shows its windows on it. What each mode does with the desktop's
// roles is tested in the roles' own tests; these show the executable reaching them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "CorvelMacNative/tests/desktop_capture/client_window.h"
#include "testing/desktop/pulse/private_sound_server.h"
#include "testing/desktop/pulse/test_sounds.h"
#include "testing/desktop/x_server.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using desktop_test::le32;
using desktop_test::showsFrame;
using desktop_test::TestWindow;

const std::string kProgram = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";

class CaptureProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (!server.ok()) GTEST_SKIP() << "no X server: " << server.whyNot();
  }

  // The program on the test's desktop.
  test_support::SubprocessOptions desktop() const {
    test_support::SubprocessOptions options;
    options.environment = {{"CORVEL_PLATFORM", "desktop"}, {"DISPLAY", server.name()}};
    options.unset = {"CORVEL_PLATFORM_SCENE"};
    options.timeLimit = 60s;
    return options;
  }

  std::string fileBytes(const std::string& path) const {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  desktop_test::XServer server;
  test_support::TempFolder folder;
};

nlohmann::json entry(Window id, const char* title, int width, int height, bool onScreen) {
  return {{"windowId", id},   {"ownerName", "desktop_test_window"},
          {"title", title},   {"width", width},
          {"height", height}, {"isOnScreen", onScreen}};
}

// Front to back: the windows a user may pick, with the owner the X server knows even where the
// window claims another process, and neither this product's windows nor overlays above the
// normal layer.
TEST_F(CaptureProgram, ListsTheDesktopsWindows) {
  // A client running under this product's name stands for its own windows.
  const std::string ours = folder.file("CorvelMacNative");
  std::filesystem::create_symlink(desktop_test::kClient, ours);
  TestWindow game(
      server, {"--title", "Trò chơi ゲーム", "--x", "40", "--y", "30", "--width", "400", "--height", "300"});
  TestWindow liar(server, {"--title", "Liar", "--width", "300", "--height", "200", "--pid", "1"});
  TestWindow product(server, {"--title", "Tessavane Studio", "--width", "600", "--height", "400"}, ours);
  TestWindow overlay(server, {"--title", "Overlay", "--width", "500", "--height", "300", "--override"});
  TestWindow above(server, {"--title", "Above", "--width", "500", "--height", "300", "--above"});
  TestWindow hidden(server, {"--title", "Big Hidden", "--width", "1100", "--height", "600", "--unmapped"});
  for (const TestWindow* window : {&game, &liar, &product, &overlay, &above, &hidden})
    ASSERT_NE(window->id(), 0u);

  const test_support::SubprocessResult result =
      test_support::runSubprocess(kProgram, {"--list-windows"}, desktop());
  ASSERT_EQ(result.status, 0) << result.err;
  const nlohmann::json expected = {entry(hidden.id(), "Big Hidden", 1100, 600, false),
                                   entry(liar.id(), "Liar", 300, 200, true),
                                   entry(game.id(), "Trò chơi ゲーム", 400, 300, true)};
  EXPECT_EQ(nlohmann::json::parse(result.out), expected) << result.out;
}

// One request's reply: a frame record, or "" once the mode has ended.
std::string request(test_support::ChildProcess& stream, const std::string& line) {
  if (!stream.send(line + "\n")) return "";
  std::string record = stream.read(4, 5s);
  if (record.size() < 4) return "";
  if (le32(record, 0) != 0) record += stream.read(20 + le32(record, 0), 5s);
  return record;
}

// A window stream gives the client's own pixels while another window covers it, and ends with
// the window.
TEST_F(CaptureProgram, StreamsAWindowUntilItIsClosed) {
  TestWindow game(server, {"--title", "Game", "--x", "20", "--y", "20", "--width", "200", "--height", "120"});
  TestWindow cover(server, {"--title", "Cover", "--width", "400", "--height", "300"});
  ASSERT_TRUE(game.command("frame 5"));
  test_support::ChildProcess stream(kProgram, {"--capture-stream", std::to_string(game.id())}, desktop());
  // A request before the first frame is answered empty, and the first frames may come before the
  // client drew frame 5: asked again until it shows.
  const auto showsFrameFive = [](const std::string& record) {
    return record.size() == 24u + 200u * 120u * 4u &&
           showsFrame(reinterpret_cast<const std::uint8_t*>(record.data()) + 24, 200, 120, 800, 5);
  };
  std::string record;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       !showsFrameFive(record) && std::chrono::steady_clock::now() < deadline;) {
    record = request(stream, "G 0");
    ASSERT_GE(record.size(), 4u);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(record.size(), 24u + 200u * 120u * 4u);
  EXPECT_EQ(le32(record, 4), 200u);
  EXPECT_EQ(le32(record, 8), 120u);
  EXPECT_TRUE(showsFrameFive(record));

  game.quit();
  // The stream stops with the window; the mode ends at a request after that.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!request(stream, "G 0").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const test_support::SubprocessResult result = stream.finish(10s);
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("SCStream video stopped: The window was closed\n"), std::string::npos)
      << result.err;
}

// One-shot pictures: the whole screen as the server has it when none of ours is shown, a covered
// window's own pixels, and a window that does not exist.
TEST_F(CaptureProgram, CapturesTheScreenAndAWindowIntoAFile) {
  TestWindow game(server, {"--title", "Game", "--x", "10", "--y", "10", "--width", "64", "--height", "48"});
  TestWindow cover(server, {"--title", "Cover", "--width", "50", "--height", "50"});
  ASSERT_TRUE(game.command("frame 9"));
  XSync(server.display(), False);
  const std::string screen = desktop_test::rootPixels(server.display());

  struct Case {
    std::string id;
    int status;
    int width, height;
  };
  const Case cases[] = {
      {"0", 0, server.width(), server.height()},
      {std::to_string(game.id()), 0, 64, 48},
      {"2147483647", 2, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string out = folder.file("picture-" + c.id + ".raw");
    const test_support::SubprocessResult result =
        test_support::runSubprocess(kProgram, {"--capture", c.id, out}, desktop());
    EXPECT_EQ(result.status, c.status) << c.id << ": " << result.err;
    if (c.status != 0) continue;
    EXPECT_EQ(result.out, "OK\n") << c.id;
    const std::string bytes = fileBytes(out);
    ASSERT_EQ(bytes.size(), 12u + 4u * c.width * c.height) << c.id;
    if (c.id == "0") {
      EXPECT_TRUE(bytes.substr(12) == screen) << "the screen";
    } else {
      EXPECT_TRUE(showsFrame(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 12, 64, 48, 256, 9))
          << "the window";
    }
  }
}

// The screen rectangles of the viewable top-level windows of a window class.
std::vector<XRectangle> shownWindowsOfClass(Display* display, const std::string& windowClass) {
  // The daemon's windows may go between two requests.
  const desktop_test::IgnoreXErrors ignore(display);
  std::vector<XRectangle> shown;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return shown;
  for (unsigned i = 0; i < count; ++i) {
    XClassHint hint{};
    if (XGetClassHint(display, children[i], &hint) == 0) continue;
    const bool ofClass = hint.res_class != nullptr && hint.res_class == windowClass;
    XFree(hint.res_name);
    XFree(hint.res_class);
    XWindowAttributes attributes{};
    if (ofClass && XGetWindowAttributes(display, children[i], &attributes) != 0 &&
        attributes.map_state == IsViewable) {
      shown.push_back({static_cast<short>(attributes.x), static_cast<short>(attributes.y),
                       static_cast<unsigned short>(attributes.width),
                       static_cast<unsigned short>(attributes.height)});
    }
  }
  if (children != nullptr) XFree(children);
  return shown;
}

// Whether a screen of BGRA pixels (`width` wide) differs from a full-screen client's frame
// somewhere inside the rectangle.
bool hidesPartOfFrame(const std::string& screen, int width, const XRectangle& rect, unsigned frame) {
  const int height = static_cast<int>(screen.size() / 4 / static_cast<std::size_t>(width));
  for (int y = std::max(0, int{rect.y}); y < std::min(height, rect.y + rect.height); ++y) {
    for (int x = std::max(0, int{rect.x}); x < std::min(width, rect.x + rect.width); ++x) {
      const char* at = screen.data() + 4 * (static_cast<std::size_t>(y) * width + x);
      if (static_cast<std::uint8_t>(at[0]) != (frame & 0xff) ||
          static_cast<std::uint8_t>(at[1]) != (x & 0xff) || static_cast<std::uint8_t>(at[2]) != (y & 0xff))
        return true;
    }
  }
  return false;
}

// The daemon's own windows, the Studio window and a subtitle card over the game, never show in a
// display capture: a stream and a one-shot picture of the display give the game's own pixels
// where the screen shows ours, with and without a compositing manager.
TEST(DaemonOnTheDesktop, DisplayCapturesLeaveTheDaemonsWindowsOut) {
  for (const bool compositor : {false, true}) {
    SCOPED_TRACE(compositor ? "with xcompmgr" : "without a compositor");
    desktop_test::XServer server({.width = 1280, .height = 720, .compositor = compositor});
    if (!server.ok()) GTEST_SKIP() << "no X server: " << server.whyNot();
    const int width = server.width(), height = server.height();
    TestWindow game(
        server, {"--title", "Game", "--width", std::to_string(width), "--height", std::to_string(height)});
    ASSERT_TRUE(game.command("frame 5"));
    test_support::SubprocessOptions desktop;
    desktop.environment = {{"CORVEL_PLATFORM", "desktop"}, {"DISPLAY", server.name()}};
    desktop.unset = {"CORVEL_PLATFORM_SCENE"};
    desktop.timeLimit = 60s;
    test_support::ChildProcess daemon(kProgram, {"--daemon", "--studio-url", "http://127.0.0.1:9/"}, desktop);
    ASSERT_TRUE(daemon.send(
        R"({"cmd":"config_overlay","anchorX":0.5,"anchorY":0.95,"fontSize":40,"visualStyle":2,"bgOpacity":0.8})"
        "\n"
        R"({"cmd":"show_subtitle","seq":1,"vi":"Chúng ta phải rời khỏi đây ngay"})"
        "\n"));
    // The screen shows the Studio window and the card: at least two windows of ours, each hiding
    // part of the game.
    const auto oursShown = [&] {
      const std::vector<XRectangle> ours = shownWindowsOfClass(server.display(), "Tessavane");
      if (ours.size() < 2) return false;
      const std::string screen = desktop_test::rootPixels(server.display());
      for (const XRectangle& rect : ours) {
        if (!hidesPartOfFrame(screen, width, rect, 5)) return false;
      }
      return true;
    };
    ASSERT_TRUE(desktop_test::pollUntil(oursShown, 30s)) << "the Studio window and the card did not show";

    test_support::ChildProcess stream(kProgram, {"--capture-stream", "0"}, desktop);
    // Frames until one shows the frame wanted (or none does in time); the last one is kept.
    std::string record;
    const auto streamShows = [&](unsigned frame) {
      for (const auto deadline = std::chrono::steady_clock::now() + 10s;
           std::chrono::steady_clock::now() < deadline;) {
        record = request(stream, "G 0");
        if (record.empty()) return false;
        if (record.size() == 24u + 4u * width * height &&
            showsFrame(reinterpret_cast<const std::uint8_t*>(record.data()) + 24, width, height, 4 * width,
                       frame))
          return true;
        std::this_thread::sleep_for(20ms);
      }
      return false;
    };
    EXPECT_TRUE(streamShows(5)) << "record of " << record.size() << " bytes";
    // The game changes under ours: the stream follows it.
    ASSERT_TRUE(game.command("frame 9"));
    EXPECT_TRUE(streamShows(9)) << "record of " << record.size() << " bytes";
    ASSERT_TRUE(stream.send("Q\n"));
    EXPECT_EQ(stream.finish(10s).status, 0);

    test_support::TempFolder folder;
    const std::string out = folder.file("display.raw");
    const test_support::SubprocessResult picture =
        test_support::runSubprocess(kProgram, {"--capture", "0", out}, desktop);
    EXPECT_EQ(picture.status, 0) << picture.err;
    std::ifstream file(out, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_EQ(bytes.size(), 12u + 4u * width * height);
    EXPECT_TRUE(
        showsFrame(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 12, width, height, 4 * width, 9));

    // Ours are still on the screen.
    EXPECT_TRUE(oursShown());
    ASSERT_TRUE(daemon.send("{\"cmd\":\"quit\"}\n"));
    EXPECT_EQ(daemon.finish().status, 0);
  }
}

// Nothing asks the user on X11: both permissions are granted, and the requests print nothing.
TEST_F(CaptureProgram, BothPermissionsAreGrantedWithoutAPrompt) {
  struct Case {
    const char* mode;
    const char* out;
  };
  const Case cases[] = {
      {"--check-permissions", "{\"accessibility\":true,\"screenRecording\":true}\n"},
      {"--request-screen-permission", ""},
      {"--request-ax-permission", ""},
  };
  for (const Case& c : cases) {
    const test_support::SubprocessResult result = test_support::runSubprocess(kProgram, {c.mode}, desktop());
    EXPECT_EQ(result.status, 0) << c.mode << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.mode;
  }
}

// The sound server's sources without the monitors, and none without a server.
TEST_F(CaptureProgram, ListsTheSoundServersInputs) {
  desktop_test::PrivateSoundServer sound;
  if (!sound.ready()) GTEST_SKIP() << "no private PulseAudio server: " << sound.failure();
  test_support::SubprocessOptions options = desktop();
  test_support::SubprocessResult result =
      test_support::runSubprocess(kProgram, {"--list-audio-inputs"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "[{\"id\":\"line_in\",\"name\":\"Line-In\"},{\"id\":\"builtin_mic\",\"name\":\"Built-in "
            "Microphone\"}]\n");

  options.environment["PULSE_SERVER"] = "unix:" + folder.file("nobody");
  result = test_support::runSubprocess(kProgram, {"--list-audio-inputs"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "[]\n");
  result = test_support::runSubprocess(kProgram, {"--capture-audio-stream", "line_in"}, options);
  EXPECT_EQ(result.status, 2);
  // (A sanitizer's report may follow the line.)
  EXPECT_EQ(result.err.rfind("Capture audio device not found: line_in\n", 0), 0u) << result.err;
}

// The system-audio tap hears what another program plays, as 16 kHz mono 16-bit samples.
TEST_F(CaptureProgram, TheAudioLoopbackHearsATonePlayed) {
  desktop_test::PrivateSoundServer sound;
  if (!sound.ready()) GTEST_SKIP() << "no private PulseAudio server: " << sound.failure();
  ASSERT_TRUE(desktop_test::writeToneWav(folder.file("tone.wav"), 440, 8, 0.5));
  test_support::ChildProcess player("paplay", {folder.file("tone.wav")});
  test_support::ChildProcess tap(kProgram, {"--audio-loopback"}, desktop());

  // From the first sound on (the server starts monitors after a while), one second is measured.
  std::vector<float> heard;
  std::vector<float> second;
  for (const auto deadline = std::chrono::steady_clock::now() + 15s;
       second.empty() && std::chrono::steady_clock::now() < deadline;) {
    const std::string bytes = tap.read(3200, 2s);
    if (bytes.empty()) break;
    for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
      std::int16_t sample;
      std::memcpy(&sample, bytes.data() + at, 2);
      heard.push_back(static_cast<float>(sample) / 32767.0f);
    }
    auto first = std::find_if(heard.begin(), heard.end(), [](float x) { return std::abs(x) > 0.01f; });
    if (heard.end() - first >= 16000 + 1600) second.assign(first + 1600, first + 1600 + 16000);
  }
  ASSERT_EQ(second.size(), 16000u) << "nothing heard";
  EXPECT_NEAR(desktop_test::toneAmplitude(second, 440, 16000), 0.5, 0.1);
}

}  // namespace
