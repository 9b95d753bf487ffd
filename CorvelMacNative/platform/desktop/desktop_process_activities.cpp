#include "CorvelMacNative/platform/desktop/desktop_process_activities.h"

namespace platform::desktop {

DesktopProcessActivities::DesktopProcessActivities(PowerAssertions& assertions) : assertions_(assertions) {}

DesktopProcessActivities::~DesktopProcessActivities() {
  for (const auto& [activity, assertion] : inhibits_) assertions_.release(assertion);
}

std::shared_ptr<ActivityToken> DesktopProcessActivities::beginActivity(std::uint64_t options,
                                                                       const std::string& reason) {
  std::lock_guard lock(mutex_);
  auto token = std::make_shared<ActivityToken>(ActivityToken{nextId_++});
  if ((options & activityOption::idleDisplaySleepDisabled) != 0) {
    // A refused inhibit leaves the activity without one: the work goes on, the display may idle.
    const PowerAssertions::Creation inhibit =
        assertions_.createWithName(kAssertionPreventUserIdleDisplaySleep, kAssertionLevelOn, reason);
    if (inhibit.status == kPowerSuccess && inhibit.id != 0) inhibits_[token->id] = inhibit.id;
  }
  return token;
}

void DesktopProcessActivities::endActivity(const std::shared_ptr<ActivityToken>& token) {
  if (!token) return;
  std::lock_guard lock(mutex_);
  const auto held = inhibits_.find(token->id);
  if (held == inhibits_.end()) return;
  assertions_.release(held->second);
  inhibits_.erase(held);
}

ProcessActivities& desktopProcessActivities() {
  static DesktopProcessActivities activities(PowerAssertions::shared());
  return activities;
}

}  // namespace platform::desktop
