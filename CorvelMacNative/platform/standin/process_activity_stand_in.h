// The stand-in for process activities: it records every beginning and end.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/system/process_activity.h"

namespace platform {

class StandInProcessActivities final : public ProcessActivities {
 public:
  std::shared_ptr<ActivityToken> beginActivity(std::uint64_t options, const std::string& reason) override;
  void endActivity(const std::shared_ptr<ActivityToken>& token) override;

  struct Activity {
    std::uint64_t id;
    std::uint64_t options;
    std::string reason;
  };
  // One entry per call, in call order: "begin <options in hex> <reason>", "end <id>".
  std::vector<std::string> calls() const;
  std::vector<Activity> active() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Activity> active_;
  std::vector<std::string> calls_;
  std::uint64_t nextId_ = 1;
};

}  // namespace platform
