/*
 * Beginning an activity hands out a token with a fresh id and lists the activity; ending it finds
 * the entry by that id, not by the token object. A log of both calls grows under the same mutex.
 */
#include "CorvelMacNative/platform/standin/process_activity_stand_in.h"

#include <cstdio>

namespace platform {

std::shared_ptr<ActivityToken> StandInProcessActivities::beginActivity(std::uint64_t options,
                                                                       const std::string& reason) {
  std::lock_guard lock(mutex_);
  auto token = std::make_shared<ActivityToken>(ActivityToken{nextId_++});
  active_.push_back({token->id, options, reason});
  char hex[32];
  // Options 255 are logged as "0xFF": upper-case digits without padding.
  std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(options));
  calls_.push_back("begin " + std::string(hex) + " " + reason);
  return token;
}

void StandInProcessActivities::endActivity(const std::shared_ptr<ActivityToken>& token) {
  // A null token is ignored and leaves no log entry, whereas ending the same token twice logs
  // "end" twice.
  if (!token) return;
  std::lock_guard lock(mutex_);
  calls_.push_back("end " + std::to_string(token->id));
  std::erase_if(active_, [&](const Activity& activity) { return activity.id == token->id; });
}

std::vector<std::string> StandInProcessActivities::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<StandInProcessActivities::Activity> StandInProcessActivities::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

}  // namespace platform
