// Process activities: while one is held the system treats the process's work as the options say
// (user-initiated, latency-critical, keeping the display from idling, ...).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

namespace activityOption {
inline constexpr std::uint64_t idleDisplaySleepDisabled = std::uint64_t{1} << 40;
inline constexpr std::uint64_t idleSystemSleepDisabled = std::uint64_t{1} << 20;
inline constexpr std::uint64_t userInitiated = 0x00FFFFFFull | idleSystemSleepDisabled;
inline constexpr std::uint64_t latencyCritical = 0xFF00000000ull;
}  // namespace activityOption

// What beginActivity hands back; the activity lasts until endActivity is given it.
struct ActivityToken {
  std::uint64_t id = 0;
};

class ProcessActivities {
 public:
  virtual ~ProcessActivities() = default;
  // The process's activities.
  static ProcessActivities& shared();

  virtual std::shared_ptr<ActivityToken> beginActivity(std::uint64_t options, const std::string& reason) = 0;
  virtual void endActivity(const std::shared_ptr<ActivityToken>& token) = 0;
};

}  // namespace platform
