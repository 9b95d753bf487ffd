// Process activities on the desktop: an activity that keeps the display from idling holds a
// display-sleep assertion from its start to its end; other activities hold none.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/desktop/desktop_process_activities.h"

namespace {

using namespace platform;

// Power assertions that note what is held, and can refuse.
struct HeldAssertions : PowerAssertions {
  Creation createWithName(const std::string& type, std::uint32_t level, const std::string& reason) override {
    made.push_back(type + "/" + std::to_string(level) + "/" + reason);
    if (refuse) return {kPowerRefused, 0};
    held.insert(next);
    return {kPowerSuccess, next++};
  }
  int release(std::uint32_t id) override { return held.erase(id) == 1 ? kPowerSuccess : kPowerBadArgument; }

  std::vector<std::string> made;
  std::set<std::uint32_t> held;
  std::uint32_t next = 1;
  bool refuse = false;
};

TEST(DesktopProcessActivities, TheDisplaySleepActivityHoldsTheDisplayInhibitWhileItLasts) {
  HeldAssertions assertions;
  desktop::DesktopProcessActivities activities(assertions);

  const auto plain =
      activities.beginActivity(activityOption::userInitiated | activityOption::latencyCritical, "decode");
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(assertions.made.empty()) << "no display inhibit for other work";

  const auto awake = activities.beginActivity(
      activityOption::userInitiated | activityOption::idleDisplaySleepDisabled, "console player");
  ASSERT_NE(awake, nullptr);
  EXPECT_NE(awake->id, plain->id);
  EXPECT_EQ(assertions.made, (std::vector<std::string>{"PreventUserIdleDisplaySleep/255/console player"}));
  EXPECT_EQ(assertions.held.size(), 1u);

  activities.endActivity(plain);
  EXPECT_EQ(assertions.held.size(), 1u) << "ending another activity leaves the inhibit";
  activities.endActivity(awake);
  EXPECT_TRUE(assertions.held.empty());
  activities.endActivity(awake);  // a second end is harmless
  activities.endActivity(nullptr);

  // A refused inhibit still gives an activity, and its end releases nothing.
  assertions.refuse = true;
  const auto refused = activities.beginActivity(activityOption::idleDisplaySleepDisabled, "console player");
  ASSERT_NE(refused, nullptr);
  activities.endActivity(refused);

  // Activities still held when the activities go release their inhibits.
  assertions.refuse = false;
  {
    desktop::DesktopProcessActivities scoped(assertions);
    scoped.beginActivity(activityOption::idleDisplaySleepDisabled, "player");
    EXPECT_EQ(assertions.held.size(), 1u);
  }
  EXPECT_TRUE(assertions.held.empty());
}

}  // namespace
