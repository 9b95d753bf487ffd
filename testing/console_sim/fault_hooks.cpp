/*
 * Decides which fault hits each datagram or answer and applies those that change its bytes.
 * Sending and receiving each have a standing fault, a queue and an optional policy, all guarded by
 * one mutex. A role asks decide or decideReceived for a Fault; alter then edits the bytes, while
 * kinds such as Drop or Delay are left for the caller to carry out.
 */
#include "testing/console_sim/fault_hooks.h"

#include <algorithm>
#include <memory>
#include <random>

namespace sim {

void FaultHooks::always(Fault fault) {
  std::lock_guard lock(mutex_);
  send_.standing = fault;
}

void FaultHooks::next(Fault fault, size_t count) {
  std::lock_guard lock(mutex_);
  // Appended behind faults already queued, so successive calls play out in call order.
  send_.queued.insert(send_.queued.end(), count, fault);
}

void FaultHooks::setPolicy(Policy policy) {
  std::lock_guard lock(mutex_);
  policy_ = std::move(policy);
}

void FaultHooks::alwaysOnReceive(Fault fault) {
  std::lock_guard lock(mutex_);
  receive_.standing = fault;
}

void FaultHooks::nextOnReceive(Fault fault, size_t count) {
  std::lock_guard lock(mutex_);
  receive_.queued.insert(receive_.queued.end(), count, fault);
}

void FaultHooks::setReceivePolicy(ReceivePolicy policy) {
  std::lock_guard lock(mutex_);
  receivePolicy_ = std::move(policy);
}

void FaultHooks::reset() {
  std::lock_guard lock(mutex_);
  send_ = Side{};
  receive_ = Side{};
  policy_ = nullptr;
  receivePolicy_ = nullptr;
}

// Uses up a queued fault on each call, so asking twice about one answer would shift the rest.
// After next(Drop, 2) the third call returns the standing fault.
Fault FaultHooks::take(Side& side) {
  if (side.queued.empty()) return side.standing;
  Fault fault = side.queued.front();
  side.queued.pop_front();
  return fault;
}

Fault FaultHooks::decide(const Outgoing& outgoing) {
  Policy policy;
  {
    std::lock_guard lock(mutex_);
    // While a policy is set the queue is not touched; its faults wait until the policy is removed.
    if (!policy_) return take(send_);
    policy = policy_;
  }
  return policy(outgoing);  // outside the lock: a policy may change the hooks
}

Fault FaultHooks::decideReceived(const Incoming& incoming) {
  ReceivePolicy policy;
  {
    std::lock_guard lock(mutex_);
    if (!receivePolicy_) return take(receive_);
    policy = receivePolicy_;
  }
  // Called on a copy outside the lock, as in decide, so the policy may call these hooks without
  // deadlock.
  return policy(incoming);
}

void FaultHooks::corrupt(const Fault& fault, std::span<uint8_t> bytes) {
  // Must come first: size() - 1 would wrap around for an empty span. Otherwise an offset of 100 in
  // 10 bytes hits byte 9.
  if (bytes.empty()) return;
  bytes[std::min(fault.corruptOffset, bytes.size() - 1)] ^= fault.corruptMask;
}

void FaultHooks::alter(const Fault& fault, std::vector<uint8_t>& bytes, std::optional<size_t> macOffset) {
  switch (fault.kind) {
    case FaultKind::Corrupt:
      corrupt(fault, bytes);
      break;
    case FaultKind::Truncate:
      // The size check matters because resize would pad a shorter datagram with zeros.
      if (bytes.size() > fault.truncateTo) bytes.resize(fault.truncateTo);
      break;
    case FaultKind::Empty:
      bytes.clear();
      break;
    case FaultKind::BadMac:
      if (macOffset && *macOffset < bytes.size())
        bytes[*macOffset] ^= 0x01;
      else
        corrupt(fault, bytes);
      break;
    default:
      break;
  }
}

namespace {

std::function<Fault()> randomFaults(uint32_t seed, double lossRate, double duplicateRate,
                                    double reorderRate) {
  struct State {
    std::mutex mutex;
    std::mt19937 random;
  };
  // Shared because std::function needs a copyable callable and a mutex is not, and because decide
  // copies the policy on each call: every copy must advance the same generator instead of
  // repeating its draws. The state has its own mutex since policies run outside the hooks' lock.
  auto state = std::make_shared<State>();
  state->random.seed(seed);
  return [state, lossRate, duplicateRate, reorderRate] {
    std::lock_guard lock(state->mutex);
    // One roll picks at most one fault. With rates 0.1, 0.05 and 0.05, a roll of 0.12 duplicates,
    // 0.17 reorders and 0.5 does nothing. If the rates add up to more than 1, the later ones lose
    // their share.
    const double roll = std::uniform_real_distribution<double>(0, 1)(state->random);
    if (roll < lossRate) return Fault{FaultKind::Drop};
    if (roll < lossRate + duplicateRate) return Fault{FaultKind::Duplicate};
    if (roll < lossRate + duplicateRate + reorderRate) return Fault{FaultKind::Reorder};
    return Fault{};
  };
}

}  // namespace

FaultHooks::Policy FaultHooks::randomPolicy(uint32_t seed, double lossRate, double duplicateRate,
                                            double reorderRate) {
  return
      [next = randomFaults(seed, lossRate, duplicateRate, reorderRate)](const Outgoing&) { return next(); };
}

FaultHooks::ReceivePolicy FaultHooks::randomReceivePolicy(uint32_t seed, double lossRate,
                                                          double duplicateRate, double reorderRate) {
  return
      [next = randomFaults(seed, lossRate, duplicateRate, reorderRate)](const Incoming&) { return next(); };
}

}  // namespace sim
