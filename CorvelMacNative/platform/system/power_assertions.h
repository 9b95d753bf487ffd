// Power-management assertions: while one is held, the system does not idle into sleep (or the
// display does not turn off, by type). The stand-in records every creation and release; a test
// can make creations fail.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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
  static PowerAssertions& shared();

  struct Creation {
    int status = kPowerSuccess;
    std::uint32_t id = 0;  // 0 when refused
  };
  Creation createWithName(const std::string& type, std::uint32_t level, const std::string& reason);
  int release(std::uint32_t id);

  struct Assertion {
    std::uint32_t id;
    std::string type;
    std::uint32_t level;
    std::string reason;
  };
  // One entry per call, in call order: "create <type> <reason>", "create-failed <type>",
  // "release <id>".
  std::vector<std::string> calls() const;
  std::vector<Assertion> active() const;

  // Test side: creations fail while set.
  void setFailCreation(bool fail);
  void reset();

 private:
  mutable std::mutex mutex_;
  std::vector<Assertion> active_;
  std::vector<std::string> calls_;
  std::uint32_t nextId_ = 1;
  bool failCreation_ = false;
};

}  // namespace platform
