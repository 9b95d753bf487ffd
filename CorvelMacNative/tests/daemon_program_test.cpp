// The daemon run as the host runs it: command lines on standard input, event lines on standard
// output, and how it ends.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/platform/drawing/image_file.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"
#include "testing/test_support/video_shm_test_region.h"

namespace {

const std::string kProgram = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";
const std::vector<std::string> kDaemonArguments = {"--daemon", "--studio-url", "http://127.0.0.1:9/"};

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
                                            const std::string& scene) {
  test_support::SubprocessOptions options;
  options.environment = {{"CORVEL_PLATFORM_SCENE", scene}};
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

}  // namespace
