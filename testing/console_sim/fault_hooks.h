// Faults the simulated console applies to what it sends back: each outgoing answer (one UDP
// datagram, or one TCP answer) asks its role's FaultHooks what to do with it.
//
// Decision order for each answer: a policy function when one is set; else the next queued
// one-shot fault; else the standing fault (None unless set by always()).
//
//   regist.faults().next({sim::FaultKind::Drop});        // lose the first search answer
//   discovery.faults().always({sim::FaultKind::Silent});  // a console that never answers
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>

namespace sim {

enum class FaultKind {
  None,       // send as is
  Drop,       // lose this answer (TCP: close the connection without it)
  Delay,      // send it after `delay`
  Duplicate,  // send it twice
  Corrupt,    // XOR `corruptMask` into the byte at `corruptOffset` (clamped to the last byte)
  Silent,     // send nothing and keep quiet (TCP: the connection stays open, unanswered)
};

struct Fault {
  FaultKind kind = FaultKind::None;
  std::chrono::milliseconds delay{0};
  size_t corruptOffset = 0;
  uint8_t corruptMask = 0xff;
};

// What a policy sees of one answer before it is sent.
struct Outgoing {
  uint16_t localPort;  // the console port it leaves from
  std::span<const uint8_t> bytes;
};

class FaultHooks {
 public:
  using Policy = std::function<Fault(const Outgoing&)>;

  // The fault for every answer that no queued fault or policy decides.
  void always(Fault fault);
  // Queues a fault for the next `count` answers.
  void next(Fault fault, size_t count = 1);
  // Decides each answer itself (overrides the queue and the standing fault); empty to remove.
  void setPolicy(Policy policy);
  void reset();

  // Called by the roles, once per answer.
  Fault decide(const Outgoing& outgoing);

  // Applies a Corrupt fault to a copy of the bytes.
  static void corrupt(const Fault& fault, std::span<uint8_t> bytes);

 private:
  std::mutex mutex_;
  Fault standing_;
  std::deque<Fault> queued_;
  Policy policy_;
};

}  // namespace sim
