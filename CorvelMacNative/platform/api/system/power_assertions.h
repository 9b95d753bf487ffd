// Power-management assertions: while one is held, the system does not idle into sleep (or the
// display does not turn off, by type).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

constexpr char kAssertionPreventUserIdleSystemSleep[] = "PreventUserIdleSystemSleep";
constexpr char kAssertionPreventUserIdleDisplaySleep[] = "PreventUserIdleDisplaySleep";
constexpr std::uint32_t kAssertionLevelOn = 255;

// Statuses: 0 success; a refused creation; an unknown identifier.
constexpr int kPowerSuccess = 0;
constexpr int kPowerRefused = -536870212;  // the system's general error
constexpr int kPowerBadArgument = -536870206;

class PowerAssertions {
 public:
  struct Creation {
    int status = kPowerSuccess;
    std::uint32_t id = 0;  // 0 when refused
  };

  virtual ~PowerAssertions() = default;

  // The process's power assertions.
  static PowerAssertions& shared();

  virtual Creation createWithName(const std::string& type, std::uint32_t level,
                                  const std::string& reason) = 0;
  virtual int release(std::uint32_t id) = 0;
};

}  // namespace platform
