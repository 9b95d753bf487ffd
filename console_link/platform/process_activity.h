#pragma once
// Process activities: a running stream asks the system not to idle (no idle sleep, no display
// sleep, latency-critical scheduling) until it ends. This system has no such service, so the
// stand-in records what was asked, for tests to see.

#include <cstdint>
#include <string>
#include <vector>

namespace linkplatform {

// Option bits of an activity.
inline constexpr uint64_t kActivityIdleSystemSleepDisabled = 1ull << 20;
inline constexpr uint64_t kActivityUserInitiated = 0x00FFFFFFull | kActivityIdleSystemSleepDisabled;
inline constexpr uint64_t kActivityLatencyCritical = 0xFF00000000ull;
inline constexpr uint64_t kActivityIdleDisplaySleepDisabled = 1ull << 40;

// An activity's token: 0 is none.
using ActivityToken = uint64_t;

// Begins an activity with the options and the reason shown to the user; its token.
ActivityToken beginActivity(uint64_t options, const std::string& reason);
// Ends the activity; an unknown or zero token does nothing.
void endActivity(ActivityToken token);

// What was asked of the stand-in in this process, in order.
struct ActivityRecord {
  ActivityToken token;
  uint64_t options;
  std::string reason;
  bool ended;
};
std::vector<ActivityRecord> recordedActivities();

}  // namespace linkplatform
