// Keeps the machine (level 1) or its display (level 2) from idling into sleep while the host
// asks for it, by holding at most one power assertion. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "CorvelMacNative/platform/api/system/power_assertions.h"

namespace devices {

constexpr char kDefaultDisplayAwakeReason[] = "Tessavane active game stream";

class MacDisplayAwakeManager {
 public:
  explicit MacDisplayAwakeManager(platform::PowerAssertions& power = platform::PowerAssertions::shared());
  ~MacDisplayAwakeManager();
  MacDisplayAwakeManager(const MacDisplayAwakeManager&) = delete;
  MacDisplayAwakeManager& operator=(const MacDisplayAwakeManager&) = delete;

  // Brings the held assertion to `level` (1 system, 2 display, anything else none). The same
  // level again changes nothing, not even the reason. An empty reason names the default.
  // A refused assertion leaves level 0, so the next call with that level tries again.
  void setLevel(std::int64_t level, const std::string& reason);
  // Releases the held assertion, if any; the level becomes 0.
  void release();

  std::uint32_t assertionId() const { return assertionId_; }
  bool hasActiveAssertion() const { return hasActiveAssertion_; }
  std::int64_t currentLevel() const { return currentLevel_; }

 private:
  void releaseHeld();

  platform::PowerAssertions& power_;
  std::uint32_t assertionId_ = 0;
  bool hasActiveAssertion_ = false;
  std::int64_t currentLevel_ = 0;
};

}  // namespace devices
