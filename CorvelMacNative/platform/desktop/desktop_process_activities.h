// Process activities on a Linux desktop. An activity that keeps the display from idling holds the
// desktop's display inhibit (a display-sleep power assertion) from its start to its end; the other
// options have no counterpart here (no app nap) and take nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CorvelMacNative/platform/api/system/power_assertions.h"
#include "CorvelMacNative/platform/api/system/process_activity.h"

namespace platform::desktop {

class DesktopProcessActivities final : public ProcessActivities {
 public:
  // `assertions` keeps the display awake (the desktop's power assertions).
  explicit DesktopProcessActivities(PowerAssertions& assertions);
  ~DesktopProcessActivities() override;
  DesktopProcessActivities(const DesktopProcessActivities&) = delete;
  DesktopProcessActivities& operator=(const DesktopProcessActivities&) = delete;

  std::shared_ptr<ActivityToken> beginActivity(std::uint64_t options, const std::string& reason) override;
  void endActivity(const std::shared_ptr<ActivityToken>& token) override;

 private:
  PowerAssertions& assertions_;
  std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::uint32_t> inhibits_;  // activity id -> its assertion
};

// The process's activities on the desktop, on the desktop's power assertions.
ProcessActivities& desktopProcessActivities();

}  // namespace platform::desktop
