// The single camera frame: which device and which frame is written, when nothing is written, and
// the program run as the host runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "CorvelMacNative/capture/camera_capture.h"
#include "CorvelMacNative/platform/standin/scene_capture_devices.h"
#include "stdout_capture.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so callers need no separate check for a
// missing one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Two cameras: "small" (320 x 180 and a 1080-line format) and the default "other" (640 x 360).
std::string twoCameras(const std::string& smallExtra = "", const std::string& defaultExtra = "") {
  // Extra keys go in just before "formats", so a non-empty extra must end with a comma or the
  // scene is not valid JSON.
  return R"({"cameras": [
    {"id": "small", "name": "Small", )" +
         smallExtra + R"( "formats": [
      {"code": "420v", "width": 320, "height": 180, "ranges": [{"minFps": 1, "maxFps": 60}]},
      {"code": "420v", "width": 64, "height": 1080, "ranges": [{"minFps": 1, "maxFps": 60}]}]},
    {"id": "other", "name": "Other", "default": true, )" +
         defaultExtra + R"( "formats": [
      {"code": "420v", "width": 640, "height": 360, "ranges": [{"minFps": 1, "maxFps": 60}]}]}]})";
}

// What one run left behind: its exit status, its standard output and the bytes at the output path,
// empty when no file is there.
struct Outcome {
  int status;
  std::string out;
  std::string file;
};

// Runs the capture on virtual time, moving the clock in small steps until it ends. The clock keeps
// moving however late the capture thread sets its deadlines, so a slow machine cannot strand it.
Outcome capture(const std::string& scene, const std::string& id, const std::string& out) {
  const platform::SceneResult parsed = platform::parseScene(scene);
  EXPECT_TRUE(parsed.scene) << parsed.error;
  platform::VirtualClock time;
  platform::SceneCaptureDevices devices(platform::SceneCaptureDevice::fromScene(*parsed.scene), {}, time);
  const capture::DeviceServices services{devices, time, {}};
  // Redirected before the capture thread starts, so nothing that thread prints can slip past.
  StdoutCapture stdoutCapture;
  // The capture waits on the virtual clock, so it needs a thread of its own while this one moves
  // the time. It uses these locals by reference, which is sound because get() below waits for it
  // to end. Each round takes 2 ms of real time for 10 ms of virtual time, so a wait of 2.5 s
  // passes in about 250 rounds, or half a second.
  auto status = std::async(std::launch::async, [&] { return capture::runCameraCapture(id, out, services); });
  while (status.wait_for(2ms) == std::future_status::timeout) time.advance(10ms);
  const int result = status.get();
  return {result, stdoutCapture.take(), readFile(out)};
}

// A raw image of width x height whose every pixel holds frame number n.
std::string frameImage(int width, int height, std::uint64_t n) {
  // The header is three 32-bit words, lowest byte first: width, height and bytes per row. For 64 x
  // 1080 the row is 256 bytes and the whole file 12 + 276480 = 276492 bytes.
  std::string bytes(12, '\0');
  const std::uint32_t header[] = {std::uint32_t(width), std::uint32_t(height), std::uint32_t(4 * width)};
  for (int i = 0; i < 3; ++i) {
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<char>(header[i] >> (8 * b));
  }
  const std::uint32_t pixel = platform::scriptedFramePixel(n);
  std::string one(4, '\0');
  for (int b = 0; b < 4; ++b) one[b] = static_cast<char>(pixel >> (8 * b));
  for (int i = 0; i < width * height; ++i) bytes += one;
  return bytes;
}

TEST(CameraCapture, WritesTheFirstConvertedFrameOfTheDevice) {
  test_support::TempFolder folder;
  struct Case {
    const char* what;
    std::string scene;
    std::string id;
    std::string file;
  };
  // The first case expects 64 x 1080 although the 320 x 180 format is listed first. In the last,
  // frames 1 and 2 do not convert, so the file must hold frame 3.
  const Case cases[] = {
      {"named device, its 1080-line format", twoCameras(), "small", frameImage(64, 1080, 1)},
      {"empty id: the default device", twoCameras(), "", frameImage(640, 360, 1)},
      {"unknown id: the default device", twoCameras(), "gone", frameImage(640, 360, 1)},
      {"two frames that do not convert", twoCameras(R"("frames": {"unconvertible": 2},)"), "small",
       frameImage(64, 1080, 3)},
  };
  for (const Case& c : cases) {
    const std::string out = folder.file("frame.raw");
    const Outcome outcome = capture(c.scene, c.id, out);
    EXPECT_EQ(outcome.status, 0) << c.what;
    EXPECT_EQ(outcome.out, "OK\n") << c.what;
    // Compared as a plain truth value, so a failure prints the size and not close to a megabyte of
    // pixels.
    EXPECT_TRUE(outcome.file == c.file) << c.what << ": " << outcome.file.size() << " bytes";
  }
}

TEST(CameraCapture, WritesNothingWithoutAFrame) {
  test_support::TempFolder folder;
  const std::string out = folder.file("kept.raw");
  struct Case {
    const char* what;
    std::string scene;
    std::string id;
    int status;
  };
  // Status 2 stands for every way of ending without a frame, and 3 for a frame that could not be
  // written.
  const Case cases[] = {
      {"no device", "{}", "", 2},
      {"input refused", twoCameras(R"("inputRefused": true,)"), "small", 2},
      {"output refused", twoCameras("", R"("outputRefused": true,)"), "", 2},
      {"no frame in 2.5 s", twoCameras(R"("frames": {"count": 0},)"), "small", 2},
      {"nothing converts", twoCameras(R"("frames": {"unconvertible": 100000},)"), "small", 2},
      {"folder missing", twoCameras(), "small", 3},
  };
  for (const Case& c : cases) {
    // The file is given known contents anew for each case, so a run that emptied or replaced it
    // before having a frame would be noticed.
    std::ofstream(out) << "before";
    // Only the status 3 case writes elsewhere, into a folder that does not exist. The camera
    // itself works there, so the failure comes from the path.
    const Outcome outcome = capture(c.scene, c.id, c.status == 3 ? folder.file("missing/frame.raw") : out);
    EXPECT_EQ(outcome.status, c.status) << c.what;
    EXPECT_EQ(outcome.out, "") << c.what;
    EXPECT_EQ(readFile(out), "before") << c.what;
  }
}

TEST(CameraCaptureProgram, WritesTheFrameOfTheSceneCamera) {
  test_support::TempFolder folder;
  const std::string scene = folder.file("scene.json");
  std::ofstream(scene) << twoCameras();
  const std::string binary = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";
  const std::string out = folder.file("cam.raw");
  // The program finds its cameras through the environment variable. The empty id picks the default
  // one, hence the 640 x 360 image below.
  const auto written =
      test_support::runSubprocess(binary, {"--capture-camera", "", out}, {{"CORVEL_PLATFORM_SCENE", scene}});
  EXPECT_EQ(written.status, 0);
  EXPECT_EQ(written.out, "OK\n");
  EXPECT_EQ(written.err, "");
  EXPECT_TRUE(readFile(out) == frameImage(640, 360, 1));

  // No scene is passed here, and the run must end like the "no device" case: status 2 and no
  // output.
  const auto none = test_support::runSubprocess(binary, {"--capture-camera", "x", folder.file("none.raw")});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "");
  // The path was free before the run, so this shows that a failed capture does not even leave an
  // empty file.
  EXPECT_FALSE(std::filesystem::exists(folder.file("none.raw")));
}

}  // namespace
