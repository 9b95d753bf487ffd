// The executable's choice of platform backend by CORVEL_PLATFORM.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "permission_states.h"
#include "testing/test_support/subprocess.h"

namespace {

const std::string kProgram = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";

TEST(PlatformBackendTest, CorvelPlatformPicksTheStandInOrEndsOnAnUnknownName) {
  const std::string granted = std::string(kPermissionStates[0].report) + "\n";
  struct Case {
    std::optional<std::string> value;  // nothing: unset
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {std::nullopt, 0, granted, ""},
      {"", 0, granted, ""},
      {"headless", 0, granted, ""},
      {"Headless", 2, "", "CorvelMacNative: CORVEL_PLATFORM=Headless names no platform (known: headless)\n"},
      {"wayland", 2, "", "CorvelMacNative: CORVEL_PLATFORM=wayland names no platform (known: headless)\n"},
  };
  for (const Case& c : cases) {
    test_support::SubprocessOptions options;
    options.unset = {"CORVEL_PLATFORM_SCENE"};
    if (c.value) {
      options.environment["CORVEL_PLATFORM"] = *c.value;
    } else {
      options.unset.push_back("CORVEL_PLATFORM");
    }
    const test_support::SubprocessResult result =
        test_support::runSubprocess(kProgram, {"--check-permissions"}, options);
    const std::string label = c.value ? "CORVEL_PLATFORM=" + *c.value : "unset";
    EXPECT_EQ(result.status, c.status) << label;
    EXPECT_EQ(result.out, c.out) << label;
    EXPECT_EQ(result.err, c.err) << label;
  }
}

}  // namespace
