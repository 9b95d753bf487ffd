// The executable run as the host runs it: arguments, environment, output and exit status.
#include <gtest/gtest.h>

#include <fstream>

#include "CorvelMacNative/mode_choice.h"
#include "permission_states.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace {

using program::kUsageLine;

// Each test starts the built executable as a child process and compares its exit status and its
// output exactly. Simulated machine state reaches the child through a scene file: a test writes
// JSON into its temporary folder and passes the path in CORVEL_PLATFORM_SCENE, so the file must be
// complete before the child starts.
const std::string kProgram = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";

class ProgramTest : public ::testing::Test {
 protected:
  std::string writeScene(const std::string& name, const std::string& json) {
    const std::string path = folder_.file(name);
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // child opens it. Writing the same name again replaces the earlier scene.
    std::ofstream(path) << json;
    return path;
  }

  test_support::TempFolder folder_;
};

TEST_F(ProgramTest, CheckPermissionsPrintsTheReportForEveryState) {
  for (const PermissionState& state : kPermissionStates) {
    const std::string scene =
        writeScene("scene.json", std::string(R"({"permissions": {"screenRecording": )") +
                                     (state.screenRecording ? "true" : "false") + R"(, "accessibility": )" +
                                     (state.accessibility ? "true" : "false") + "}}");
    const test_support::SubprocessResult result =
        test_support::runSubprocess(kProgram, {"--check-permissions"}, {{"CORVEL_PLATFORM_SCENE", scene}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string(state.report) + "\n");
    EXPECT_EQ(result.err, "");
  }
  // Without a scene every permission is granted.
  const test_support::SubprocessResult granted = test_support::runSubprocess(
      kProgram, {"--list-windows", "--check-permissions"}, {{"CORVEL_PLATFORM_SCENE", ""}});
  // The window listing comes first among the arguments, yet only the permission report is printed,
  // so the check takes precedence over it. The comparison below needs the first entry of
  // kPermissionStates to be the one with both permissions granted.
  EXPECT_EQ(granted.status, 0);
  EXPECT_EQ(granted.out, std::string(kPermissionStates[0].report) + "\n");
}

TEST_F(ProgramTest, RequestsPrintNothing) {
  const std::string scene =
      writeScene("scene.json", R"({"permissions": {"screenRecording": false, "accessibility": false}})");
  for (const char* option : {"--request-screen-permission", "--request-ax-permission"}) {
    const test_support::SubprocessResult result =
        test_support::runSubprocess(kProgram, {option}, {{"CORVEL_PLATFORM_SCENE", scene}});
    // Both permissions are denied in the scene and the status is still 0: it does not tell the
    // caller whether a permission is held.
    EXPECT_EQ(result.status, 0) << option;
    EXPECT_EQ(result.out + result.err, "") << option;
  }
}

TEST_F(ProgramTest, UsageLineAndStatusOne) {
  // A daemon without an address or with one that does not parse, and a capture that lacks its
  // output path, end like an unknown option: usage on the error stream.
  const std::vector<std::vector<std::string>> usages = {
      {}, {"--daemon"}, {"-c"}, {"--capture", "1"}, {"--daemon", "--studio-url", "not a url"}};
  for (const auto& arguments : usages) {
    const test_support::SubprocessResult result =
        test_support::runSubprocess(kProgram, arguments, {{"CORVEL_STUDIO_URL", ""}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string(kUsageLine) + "\n");
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(
      kUsageLine,
      "Usage: CorvelMacNative [--check-permissions | --list-windows | --capture <id> <out> | --ocr <imgPath> "
      "<lang> | --audio-loopback | --daemon --studio-url <url>]");
}

TEST_F(ProgramTest, BrokenSceneFileIsReported) {
  const std::string scene =
      writeScene("broken.json", R"({"displays": [{"frame": {"width": 0, "height": 1}}]})");
  const test_support::SubprocessResult result =
      test_support::runSubprocess(kProgram, {"--check-permissions"}, {{"CORVEL_PLATFORM_SCENE", scene}});
  // Status 2 sets a bad scene apart from wrong arguments, which give 1. The zero width is refused,
  // and the message names the field by its path in the JSON.
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "CorvelMacNative: scene file " + scene +
                            ": displays[0].frame: width and height must be positive\n");
}

}  // namespace
