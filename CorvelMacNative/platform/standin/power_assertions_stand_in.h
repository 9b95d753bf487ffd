// The stand-in for power assertions: it records every creation and release; a test can make
// creations fail.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/system/power_assertions.h"

namespace platform {

class StandInPowerAssertions final : public PowerAssertions {
 public:
  Creation createWithName(const std::string& type, std::uint32_t level, const std::string& reason) override;
  int release(std::uint32_t id) override;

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
