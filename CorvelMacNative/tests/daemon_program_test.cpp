// The daemon run as the host runs it: command lines on standard input, event lines on standard
// output, and how it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/platform/drawing/image_file.h"
#include "common/test_support/video_shm_test_region.h"
#include "subprocess.h"
#include "temp_folder.h"

namespace {

const std::string kProgram = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";
const std::vector<std::string> kDaemonArguments = {"--daemon", "--studio-url", "http://127.0.0.1:9/"};

// Starts the daemon, writes `input` and leaves standard input open; returns what it wrote to
// standard output and its exit status once it ended on its own (or was killed after a minute,
// which fails the test).
SubprocessResult runWithInputOpen(const std::string& input, const std::string& scene) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> envText;
  for (char** entry = environ; *entry != nullptr; ++entry) envText.emplace_back(*entry);
  envText.push_back("CORVEL_PLATFORM_SCENE=" + scene);
  std::vector<char*> envp, argv;
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{kProgram};
  argText.insert(argText.end(), kDaemonArguments.begin(), kDaemonArguments.end());
  for (auto& text : argText) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, kProgram.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  SubprocessResult result;
  if (spawned == 0) {
    EXPECT_EQ(::write(in[1], input.data(), input.size()), ssize_t(input.size()));
    pollfd readable{out[0], POLLIN, 0};
    char buffer[4096];
    for (;;) {
      if (::poll(&readable, 1, 60000) <= 0) {
        ADD_FAILURE() << "the daemon did not end";
        ::kill(pid, SIGKILL);
        break;
      }
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      result.out.append(buffer, std::size_t(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::close(in[1]);
  ::close(out[0]);
  return result;
}

class DaemonProgram : public ::testing::Test {
 protected:
  std::string writeScene(const std::string& json) {
    const std::string path = folder_.file("scene.json");
    std::ofstream(path) << json;
    return path;
  }

  TempFolder folder_;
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
  const SubprocessResult result = runWithInputOpen(input, scene);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "{\"event\":\"hotkey\",\"key\":\"f8\"}\n{\"event\":\"hotkey\",\"key\":\"alt_r\"}\n");
}

TEST_F(DaemonProgram, EndOfInputRemovesTheRegionAndTheWakeSocketAndExitsZero) {
  video_region_test::ScopedRegionName name;
  video_region_test::WakeReceiver wake;  // also names its socket in the environment
  ASSERT_TRUE(wake.ok());
  const int fd = ::shm_open(name.name().c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);

  const SubprocessResult result = runSubprocess(
      kProgram, kDaemonArguments, {{"CORVEL_PLATFORM_SCENE", ""}},
      "{\"cmd\":\"update_hotkeys\",\"bindings\":[]}\n{\"cmd\":\"set_display_awake\",\"level\":1}");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_LT(::shm_open(name.name().c_str(), O_RDONLY, 0), 0);
  EXPECT_NE(::access(wake.path().c_str(), F_OK), 0);
}

TEST_F(DaemonProgram, StudioAddressFromTheEnvironmentWins) {
  const SubprocessResult result =
      runSubprocess(kProgram, {"--daemon", "--studio-url", "not a url"},
                    {{"CORVEL_PLATFORM_SCENE", ""}, {"CORVEL_STUDIO_URL", "http://localhost:9/"}}, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
}

TEST_F(DaemonProgram, WritesItsScreenOnTerminationWhenAskedTo) {
  TempFolder folder;
  const std::string shot = folder.path() + "/screen.png";
  const SubprocessResult result = runSubprocess(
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
