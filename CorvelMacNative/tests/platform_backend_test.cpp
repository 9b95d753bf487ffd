// The executable's choice of platform backend by CORVEL_PLATFORM, DISPLAY and the scene file: the
// stand-in answers, or the desktop is chosen and, with no X display to reach, the program ends with
// one line and status 2 rather than falling back.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "permission_states.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace {

const std::string kProgram = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";
// A display name no X server answers: Xlib fails at once on a socket path that does not exist.
const std::string kUnreachable = "/nonexistent/socket:0";

TEST(PlatformBackendTest, EnvironmentPicksTheBackendAndTheDesktopNeverFallsBackSilently) {
  test_support::TempFolder folder;
  const std::string scene = folder.file("scene.json");
  std::ofstream(scene) << "{}";
  const std::string granted = std::string(kPermissionStates[0].report) + "\n";
  const std::string unreachable = "CorvelMacNative: cannot reach the X display \"" + kUnreachable +
                                  "\" for the desktop platform (CORVEL_PLATFORM=headless runs without one)\n";
  const std::string noDisplay =
      "CorvelMacNative: the desktop platform needs an X display and DISPLAY is not set "
      "(CORVEL_PLATFORM=headless runs without one)\n";
  const auto unknown = [](const std::string& name) {
    return "CorvelMacNative: CORVEL_PLATFORM=" + name + " names no platform (known: headless, desktop)\n";
  };
  struct Case {
    std::optional<std::string> platform;  // nothing: unset
    std::optional<std::string> display;
    bool scene;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      // Unset or empty: the desktop only with a display and no scene.
      {std::nullopt, std::nullopt, false, 0, granted, ""},
      {std::nullopt, "", false, 0, granted, ""},
      {std::nullopt, kUnreachable, true, 0, granted, ""},
      {std::nullopt, kUnreachable, false, 2, "", unreachable},
      {"", kUnreachable, false, 2, "", unreachable},
      {"", std::nullopt, false, 0, granted, ""},
      // Named: the name holds whatever DISPLAY and the scene say.
      {"headless", kUnreachable, false, 0, granted, ""},
      {"desktop", kUnreachable, true, 2, "", unreachable},
      {"desktop", std::nullopt, false, 2, "", noDisplay},
      {"desktop", "", false, 2, "", noDisplay},
      {"Headless", std::nullopt, false, 2, "", unknown("Headless")},
      {"wayland", kUnreachable, false, 2, "", unknown("wayland")},
  };
  for (const Case& c : cases) {
    test_support::SubprocessOptions options;
    if (c.scene) {
      options.environment["CORVEL_PLATFORM_SCENE"] = scene;
    } else {
      options.unset.push_back("CORVEL_PLATFORM_SCENE");
    }
    if (c.platform) {
      options.environment["CORVEL_PLATFORM"] = *c.platform;
    } else {
      options.unset.push_back("CORVEL_PLATFORM");
    }
    if (c.display) {
      options.environment["DISPLAY"] = *c.display;
    } else {
      options.unset.push_back("DISPLAY");
    }
    const test_support::SubprocessResult result =
        test_support::runSubprocess(kProgram, {"--check-permissions"}, options);
    const std::string label = "CORVEL_PLATFORM=" + c.platform.value_or("(unset)") +
                              " DISPLAY=" + c.display.value_or("(unset)") + (c.scene ? " with a scene" : "");
    EXPECT_EQ(result.status, c.status) << label;
    EXPECT_EQ(result.out, c.out) << label;
    EXPECT_EQ(result.err, c.err) << label;
  }
}

}  // namespace
