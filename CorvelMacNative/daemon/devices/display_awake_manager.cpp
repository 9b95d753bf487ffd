/*
 * Moves between power assertions by releasing the held one before creating the next, so for a
 * moment in between nothing is held.
 */
#include "CorvelMacNative/daemon/devices/display_awake_manager.h"

#include "CorvelMacNative/platform/api/runloop/main_thread.h"

namespace devices {

MacDisplayAwakeManager::MacDisplayAwakeManager(platform::PowerAssertions& power) : power_(power) {}

MacDisplayAwakeManager::~MacDisplayAwakeManager() { releaseHeld(); }

void MacDisplayAwakeManager::setLevel(std::int64_t level, const std::string& reason) {
  CORVEL_ASSERT_MAIN_THREAD();
  // Done before the comparison, so a level of 7 while at 0 counts as no change.
  const std::int64_t normalised = (level == 1 || level == 2) ? level : 0;
  if (normalised == currentLevel_) return;
  releaseHeld();
  // Set before the create call: going from 1 to a refused 2 ends at level 0 with nothing held.
  currentLevel_ = 0;
  if (normalised == 0) return;

  const char* type = normalised == 1 ? platform::kAssertionPreventUserIdleSystemSleep
                                     : platform::kAssertionPreventUserIdleDisplaySleep;
  const auto created = power_.createWithName(type, platform::kAssertionLevelOn,
                                             reason.empty() ? kDefaultDisplayAwakeReason : reason);
  if (created.status != platform::kPowerSuccess) return;
  assertionId_ = created.id;
  hasActiveAssertion_ = true;
  currentLevel_ = normalised;
}

void MacDisplayAwakeManager::release() {
  CORVEL_ASSERT_MAIN_THREAD();
  releaseHeld();
  currentLevel_ = 0;
}

// Leaves currentLevel_ to its callers. The flag, not the id, tells whether something is held, so a
// second call releases nothing.
void MacDisplayAwakeManager::releaseHeld() {
  if (!hasActiveAssertion_) return;
  power_.release(assertionId_);
  assertionId_ = 0;
  hasActiveAssertion_ = false;
}

}  // namespace devices
