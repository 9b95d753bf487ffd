// The one-shot capture: which window or display is captured at which size, when nothing is
// written, and the program run as the host runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "CorvelMacNative/capture/window_capture.h"
#include "CorvelMacNative/platform/standin/scene_screen_capture.h"
#include "CorvelMacNative/platform/standin/scene_window_server.h"
#include "little_endian.h"
#include "observed_clock.h"
#include "stdout_capture.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using platform::ScreenCaptureBehaviour;

// An unopenable file reads as an empty string, so a capture that wrote no file at all shows up as
// empty contents and not as an error here.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Each window built here belongs to process 501, the one application the fixture's desktop knows.
platform::SceneWindow coloured(std::uint32_t id, platform::Rect frame, platform::Bgra color,
                               bool onScreen = true) {
  platform::SceneWindow window;
  window.id = id;
  window.ownerPid = 501;
  window.frame = frame;
  window.onScreen = onScreen;
  window.content.color = color;
  return window;
}

// A 2 x 1 point window whose content is drawn at 2x: four pixels per point, one colour per point.
platform::SceneWindow doubleDensity(std::uint32_t id) {
  platform::SceneWindow window = coloured(id, {0, 0, 2, 1}, {});
  // Two pixels per point make the 2 x 1 point window 4 x 2 pixels. Each 2 x 2 block has a single
  // colour, so the left point must come out as 10 20 30 and the right one as 40 50 60, however the
  // four pixels are combined.
  auto image = std::make_shared<platform::Bitmap>(*platform::makeBitmap(4, 2));
  platform::fillRect(*image, 0, 0, 2, 2, 0x10, 0x20, 0x30, 0xff);
  platform::fillRect(*image, 2, 0, 2, 2, 0x40, 0x50, 0x60, 0xff);
  window.content.kind = platform::WindowContent::Kind::image;
  window.content.image = image;
  window.content.scale = 2;
  return window;
}

// What one run of capture() left behind. The file field is read after the run, so it also shows
// contents that the capture did not touch. waitedThreeSeconds is true only when the run was still
// pending at 2999 ms.
struct Outcome {
  int status;
  std::string out;
  std::string err;
  std::string file;
  bool waitedThreeSeconds = false;
};

class WindowCapture : public ::testing::Test {
 protected:
  WindowCapture() {
    desktop_->displays = {{1, "Display", {0, 0, 64, 32}, {0, 0, 64, 32}, 2}};
    // One stream entry for the one display above; the two lists are kept at the same length.
    desktop_->displayStreams.resize(1);
    desktop_->applications = {{501, "Steam", ""}};
    desktop_->windows = {coloured(7, {0, 0, 30, 20}, {0x11, 0x22, 0x33, 0xff}),
                         coloured(8, {0, 0, 12, 10}, {0x44, 0x55, 0x66, 0xff}, false),
                         coloured(9, {0, 0, 0.5, 3}, {0x77, 0x88, 0x99, 0xff}), doubleDensity(10)};
  }

  // Runs the capture on virtual time. The clock moves past the 3 s wait only when the screenshot
  // is set never to come in time, so an answer that comes is never overtaken by the time-out.
  Outcome capture(std::uint32_t id, const std::string& out, ScreenCaptureBehaviour behaviour = {},
                  bool permission = true, platform::OsVersion os = {14, 0, 0}) {
    platform::VirtualClock time;
    ObservedClock clock(time);
    platform::SceneScreenCapture screenCapture(desktop_, permission, os, time, behaviour);
    platform::SceneWindowServer windows(desktop_);
    const capture::CaptureServices services{screenCapture, windows, clock,
                                            static_cast<std::int32_t>(::getpid()), os};
    // Both streams are redirected before the capture's thread starts, so nothing it prints can
    // slip past.
    StdoutCapture stdoutCapture;
    StderrCapture stderrCapture;
    // The capture blocks on the virtual clock while it waits for a screenshot. It runs on a thread
    // of its own because this thread has to move that clock; run in place, it would wait for ever.
    auto status =
        std::async(std::launch::async, [&] { return capture::runWindowCapture(id, out, services); });
    bool stillWaiting = false;
    // On a system before 14 the capture ends without asking for anything, so there would be no
    // wait to catch and awaitWaits would have nothing to return for.
    if (os.major >= 14 && (behaviour.screenshot == ScreenCaptureBehaviour::Screenshot::never ||
                           behaviour.screenshotDelay > 0ms)) {
      // Time may move only once the capture is waiting. Moved sooner, the 3 s would be counted
      // from a later start and the two steps below would not reach the end of the wait.
      clock.awaitWaits(1);
      time.advance(2999ms);
      // 2999 ms of virtual time have passed and the run must still be pending. The 20 ms are real
      // time, which gives a capture that gave up too early the chance to finish and be noticed.
      stillWaiting = status.wait_for(20ms) == std::future_status::timeout;
      time.advance(1ms);
    }
    // A braced list is evaluated from left to right, so status.get() joins the run first. Only
    // then are the streams taken and the file read, when the capture can no longer write to
    // either.
    Outcome outcome{status.get(), stdoutCapture.take(), stderrCapture.take(), readFile(out), stillWaiting};
    // A late answer arrives after the capture has ended, and changes nothing.
    time.advance(1s);
    lastRequests_ = screenCapture.contentRequests().size();
    return outcome;
  }

  std::shared_ptr<platform::SceneDesktop> desktop_ = std::make_shared<platform::SceneDesktop>();
  test_support::TempFolder folder_;
  std::size_t lastRequests_ = 0;
};

// Builds the expected file: width, height and bytes per row as 32-bit little-endian numbers, then
// the pixels without row padding. For 30 x 20 the row is 120 bytes and the file 12 + 20 * 120 =
// 2412 bytes.
std::string rawImage(int width, int height, const std::vector<std::string>& pixels) {
  std::string bytes(12, '\0');
  const std::uint32_t header[] = {std::uint32_t(width), std::uint32_t(height), std::uint32_t(4 * width)};
  for (int i = 0; i < 3; ++i) {
    // Puts the lowest byte first. A row length of 120 is 0x78, so byte 8 becomes 78 and bytes 9 to
    // 11 stay zero.
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<char>(header[i] >> (8 * b));
  }
  for (const std::string& pixel : pixels) bytes += pixel;
  return bytes;
}

// Covers sizes in points: a window that is off screen is captured like one on screen, and a width
// of 0.5 points still gives an image one pixel wide, not an empty one.
TEST_F(WindowCapture, WritesTheWindowAtItsPointSize) {
  struct Case {
    const char* what;
    std::uint32_t id;
    int width, height;
    std::string pixel;  // every pixel, or empty when checked below
  };
  const Case cases[] = {
      {"on screen", 7, 30, 20, std::string("\x11\x22\x33\xff", 4)},
      {"off screen", 8, 12, 10, std::string("\x44\x55\x66\xff", 4)},
      {"half a point wide", 9, 1, 3, std::string("\x77\x88\x99\xff", 4)},
  };
  for (const Case& c : cases) {
    // Each case has its own file, so a capture that wrote nothing cannot pass on the output of the
    // case before.
    const std::string out = folder_.file(std::string("w") + std::to_string(c.id) + ".raw");
    const Outcome outcome = capture(c.id, out);
    EXPECT_EQ(outcome.status, 0) << c.what;
    EXPECT_EQ(outcome.out, "OK\n") << c.what;
    EXPECT_EQ(outcome.err, "") << c.what;
    EXPECT_EQ(outcome.file,
              rawImage(c.width, c.height, std::vector<std::string>(c.width * c.height, c.pixel)))
        << c.what;
  }
  // Content drawn at 2x comes out at point size, a pixel per point.
  const Outcome dense = capture(10, folder_.file("dense.raw"));
  EXPECT_EQ(dense.status, 0);
  EXPECT_EQ(dense.file,
            rawImage(2, 1, {std::string("\x10\x20\x30\xff", 4), std::string("\x40\x50\x60\xff", 4)}));
}

// Each way of getting no image must end with status 2, print nothing and leave an existing file as
// it was.
TEST_F(WindowCapture, WritesNothingWhenThereIsNothingToCapture) {
  const auto with = [](ScreenCaptureBehaviour::Screenshot answer) {
    ScreenCaptureBehaviour behaviour;
    behaviour.screenshot = answer;
    return behaviour;
  };
  ScreenCaptureBehaviour noContent;
  noContent.content = ScreenCaptureBehaviour::Content::noContent;
  ScreenCaptureBehaviour lateScreenshot;
  // Late enough to miss the 3 s wait, yet within the further second that capture() lets pass, so
  // the answer does arrive after the run has ended.
  lateScreenshot.screenshotDelay = 3100ms;
  struct Case {
    const char* what;
    std::uint32_t id;
    ScreenCaptureBehaviour behaviour;
    bool permission;
    platform::OsVersion os;
  };
  const Case cases[] = {
      {"system 13", 7, {}, true, {13, 6, 0}},
      {"no permission", 7, {}, false, {14, 0, 0}},
      {"no content", 7, noContent, true, {14, 0, 0}},
      {"unknown window", 99, {}, true, {14, 0, 0}},
      {"failed screenshot", 7, with(ScreenCaptureBehaviour::Screenshot::error), true, {14, 0, 0}},
      {"no screenshot", 7, with(ScreenCaptureBehaviour::Screenshot::never), true, {14, 0, 0}},
      {"a screenshot after the wait", 7, lateScreenshot, true, {14, 0, 0}},
  };
  const std::string out = folder_.file("kept.raw");
  for (const Case& c : cases) {
    // Written again for each case, so that a case which damaged the file cannot affect the next
    // one.
    std::ofstream(out) << "before";
    const Outcome outcome = capture(c.id, out, c.behaviour, c.permission, c.os);
    EXPECT_EQ(outcome.status, 2) << c.what;
    EXPECT_EQ(outcome.out + outcome.err, "") << c.what;
    EXPECT_EQ(outcome.file, "before") << c.what;
    // Only the missing and the late screenshot use up the wait. The other cases must end without
    // any virtual time passing.
    EXPECT_EQ(outcome.waitedThreeSeconds,
              c.behaviour.screenshot == ScreenCaptureBehaviour::Screenshot::never ||
                  c.behaviour.screenshotDelay > 0ms)
        << c.what;
  }
  // On system 13 nothing is even asked.
  capture(7, out, {}, true, {13, 0, 0});
  // Shows that the system version is checked before the content is requested, not after an answer.
  EXPECT_EQ(lastRequests_, 0u);
}

// The folder in the path does not exist, so the screenshot succeeds and only the writing fails.
// That has a status of its own, and OK is not printed.
TEST_F(WindowCapture, AFileThatCannotBeWrittenEndsWithThree) {
  const Outcome outcome = capture(7, folder_.file("no/such/folder/out.raw"));
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.out + outcome.err, "");
}

TEST(WindowCaptureProgram, CapturesTheDisplayWithoutTheProductsWindows) {
  test_support::TempFolder folder;
  const std::string scene = folder.file("scene.json");
  // The temporary stream is closed at the end of this statement, so the scene is complete on disk
  // before the program starts and reads it.
  std::ofstream(scene) << R"({
    "displays": [{"frame": {"x": 0, "y": 0, "width": 40, "height": 10}, "scale": 2}],
    "desktopColor": "#000000",
    "applications": [{"pid": "self", "name": "Helper"}, {"pid": 601, "name": "tessavane"}, {"pid": 604, "name": "Steam"}],
    "windows": [
      {"id": 1, "ownerPid": "self", "frame": {"x": 0, "y": 0, "width": 10, "height": 10}, "content": {"color": "#ff0000"}},
      {"id": 2, "ownerPid": 601, "frame": {"x": 10, "y": 0, "width": 10, "height": 10}, "content": {"color": "#ff0000"}},
      {"id": 3, "ownerPid": 604, "frame": {"x": 20, "y": 0, "width": 10, "height": 10}, "content": {"color": "#00ff00"}}
    ]})";
  const std::string out = folder.file("display.raw");
  // Id 0 asks for the display instead of a window. The scene gives the program itself the window
  // at x 0 to 10, and a process with the product's name the one at 10 to 20.
  const test_support::SubprocessResult result =
      test_support::runSubprocess(CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative",
                                  {"--capture", "0", out}, {{"CORVEL_PLATFORM_SCENE", scene}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "OK\n");
  EXPECT_EQ(result.err, "");
  const std::string file = readFile(out);
  // 40 x 10 pixels although the display's scale is 2, so the display too is captured at point
  // size. It is an assertion because the reads below need the full 1612 bytes.
  ASSERT_EQ(file.size(), 12u + 40 * 10 * 4);
  EXPECT_EQ(u32(file, 0), 40u);
  // Takes a pixel from row 5, halfway down the windows. For x = 25 it starts at 12 + 4 * (5 * 40 +
  // 25) = 912.
  const auto pixel = [&](int x) { return file.substr(12 + 4 * (5 * 40 + x), 4); };
  // The two red windows must be left out of the picture, not blacked out by chance of order: the
  // black desktop shows at x 5 and 15, while the other application's green stays at 25.
  EXPECT_EQ(pixel(5), std::string("\x00\x00\x00\xff", 4));
  EXPECT_EQ(pixel(15), std::string("\x00\x00\x00\xff", 4));
  EXPECT_EQ(pixel(25), std::string("\x00\xff\x00\xff", 4));
}

}  // namespace
