/*
 * Creations and releases go through one mutex that guards both a log of calls and the list of
 * assertions still held. Failed calls are logged too, so the log can be longer than the list
 * explains.
 */
#include "CorvelMacNative/platform/standin/power_assertions_stand_in.h"

#include <algorithm>

namespace platform {

PowerAssertions::Creation StandInPowerAssertions::createWithName(const std::string& type, std::uint32_t level,
                                                                 const std::string& reason) {
  std::lock_guard lock(mutex_);
  const bool knownType =
      type == kAssertionPreventUserIdleSystemSleep || type == kAssertionPreventUserIdleDisplaySleep;
  // A forced failure wins over an unknown type: with both, the caller gets kPowerRefused, not
  // kPowerBadArgument. Neither case uses up an id.
  if (failCreation_ || !knownType) {
    calls_.push_back("create-failed " + type);
    return {failCreation_ ? kPowerRefused : kPowerBadArgument, 0};
  }
  const std::uint32_t id = nextId_++;
  active_.push_back({id, type, level, reason});
  calls_.push_back("create " + type + " " + reason);
  return {kPowerSuccess, id};
}

int StandInPowerAssertions::release(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  // Logged before the lookup, so releasing an unknown or already released id leaves an entry as
  // well.
  calls_.push_back("release " + std::to_string(id));
  const auto found = std::find_if(active_.begin(), active_.end(),
                                  [id](const Assertion& assertion) { return assertion.id == id; });
  if (found == active_.end()) return kPowerBadArgument;
  active_.erase(found);
  return kPowerSuccess;
}

std::vector<std::string> StandInPowerAssertions::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<StandInPowerAssertions::Assertion> StandInPowerAssertions::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void StandInPowerAssertions::setFailCreation(bool fail) {
  std::lock_guard lock(mutex_);
  failCreation_ = fail;
}

// The id counter keeps running, so an id from before the reset can't match a later assertion.
void StandInPowerAssertions::reset() {
  std::lock_guard lock(mutex_);
  active_.clear();
  calls_.clear();
  failCreation_ = false;
}

}  // namespace platform
