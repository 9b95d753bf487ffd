// Display-awake manager: which power assertions each level change creates and releases.
#include <gtest/gtest.h>

#include "CorvelMacNative/daemon/devices/display_awake_manager.h"
#include "CorvelMacNative/platform/standin/power_assertions_stand_in.h"

namespace {

using Calls = std::vector<std::string>;

// One call on the manager: setLevel with this level and reason, or release() for the marker value,
// in which case the reason is ignored.
struct Step {
  std::int64_t level;  // -100: release()
  const char* reason;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  Calls calls;
  std::int64_t finalLevel;
};

TEST(DisplayAwakeManager, AssertionSequences) {
  const std::string sys = "create PreventUserIdleSystemSleep ";
  const std::string disp = "create PreventUserIdleDisplaySleep ";
  // Level 1 holds the system-sleep assertion and level 2 the display-sleep one; other levels, such
  // as 7 or -1, count as 0. The number after "release" is the id of the assertion created first. A
  // swap lets go of the old assertion before it creates the new one.
  const Case cases[] = {
      {"same level twice creates once", {{1, "a"}, {1, "b"}}, {sys + "a"}, 1},
      {"level 2 after 1 swaps", {{1, "a"}, {2, "b"}}, {sys + "a", "release 1", disp + "b"}, 2},
      {"level 7 releases", {{2, "a"}, {7, "b"}}, {disp + "a", "release 1"}, 0},
      {"level -1 releases", {{1, "a"}, {-1, "b"}}, {sys + "a", "release 1"}, 0},
      {"empty reason names the default", {{1, ""}}, {sys + "Tessavane active game stream"}, 1},
      {"release with nothing held calls nothing", {{-100, ""}}, {}, 0},
      {"release then the same level again",
       {{2, "a"}, {-100, ""}, {2, "a"}},
       {disp + "a", "release 1", disp + "a"},
       2},
      {"level 0 from 0 does nothing", {{0, "a"}, {5, "b"}}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::StandInPowerAssertions power;
    {
      // The inner scope destroys the manager before the last check, while the recorder lives on.
      // The call list is compared inside the scope, so the release done by the destructor is not
      // part of it.
      devices::MacDisplayAwakeManager manager(power);
      for (const Step& step : c.steps) {
        if (step.level == -100) {
          manager.release();
        } else {
          manager.setLevel(step.level, step.reason);
        }
      }
      EXPECT_EQ(power.calls(), c.calls);
      EXPECT_EQ(manager.currentLevel(), c.finalLevel);
      EXPECT_EQ(manager.hasActiveAssertion(), c.finalLevel != 0);
      EXPECT_EQ(manager.hasActiveAssertion(), manager.assertionId() != 0);
    }
    EXPECT_TRUE(power.active().empty()) << "destruction releases the held assertion";
  }
}

TEST(DisplayAwakeManager, RefusedAssertionStaysAtZeroAndRetries) {
  platform::StandInPowerAssertions power;
  devices::MacDisplayAwakeManager manager(power);
  power.setFailCreation(true);
  manager.setLevel(2, "x");
  // The level must stay 0 after a refusal. Had it become 2, the second request would look like a
  // repeat of the same level and create nothing.
  EXPECT_EQ(manager.currentLevel(), 0);
  EXPECT_FALSE(manager.hasActiveAssertion());
  power.setFailCreation(false);
  manager.setLevel(2, "x");
  EXPECT_EQ(manager.currentLevel(), 2);
  ASSERT_EQ(power.active().size(), 1u);
  EXPECT_EQ(power.active()[0].level, platform::kAssertionLevelOn);
}

TEST(DisplayAwakeManager, ChangingOnlyTheReasonKeepsTheOldAssertion) {
  platform::StandInPowerAssertions power;
  devices::MacDisplayAwakeManager manager(power);
  manager.setLevel(1, "first");
  manager.setLevel(1, "second");
  ASSERT_EQ(power.active().size(), 1u);
  // A repeated level returns early, so the new reason never reaches the system.
  EXPECT_EQ(power.active()[0].reason, "first");
}

}  // namespace
