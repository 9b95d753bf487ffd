#include "testing/console_sim/fault_hooks.h"

#include <algorithm>

namespace sim {

void FaultHooks::always(Fault fault) {
  std::lock_guard lock(mutex_);
  standing_ = fault;
}

void FaultHooks::next(Fault fault, size_t count) {
  std::lock_guard lock(mutex_);
  queued_.insert(queued_.end(), count, fault);
}

void FaultHooks::setPolicy(Policy policy) {
  std::lock_guard lock(mutex_);
  policy_ = std::move(policy);
}

void FaultHooks::reset() {
  std::lock_guard lock(mutex_);
  standing_ = Fault{};
  queued_.clear();
  policy_ = nullptr;
}

Fault FaultHooks::decide(const Outgoing& outgoing) {
  Policy policy;
  {
    std::lock_guard lock(mutex_);
    if (!policy_) {
      if (queued_.empty()) return standing_;
      Fault fault = queued_.front();
      queued_.pop_front();
      return fault;
    }
    policy = policy_;
  }
  return policy(outgoing);  // outside the lock: a policy may change the hooks
}

void FaultHooks::corrupt(const Fault& fault, std::span<uint8_t> bytes) {
  if (bytes.empty()) return;
  bytes[std::min(fault.corruptOffset, bytes.size() - 1)] ^= fault.corruptMask;
}

}  // namespace sim
