// Faults the simulated console applies to what it sends back: each outgoing answer (one UDP
// datagram, or one TCP answer) asks its role's FaultHooks what to do with it. Roles that take
// datagrams (the Takion peer) also ask the receive side about each one before they look at it,
// as if the network had impaired it on the way in.
//
// Decision order for each answer: a policy function when one is set; else the next queued
// one-shot fault; else the standing fault (None unless set by always()). The receive side has
// the same three of its own.
//
//   regist.faults().next({sim::FaultKind::Drop});        // lose the first search answer
//   discovery.faults().always({sim::FaultKind::Silent});  // a console that never answers
//   peer.faults().nextOnReceive({sim::FaultKind::Drop});  // the client's next datagram is lost
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace sim {

enum class FaultKind {
  None,       // send as is
  Drop,       // lose this answer (TCP: close the connection without it)
  Delay,      // send it after `delay`
  Duplicate,  // send it twice
  Corrupt,    // XOR `corruptMask` into the byte at `corruptOffset` (clamped to the last byte)
  Silent,     // send nothing and keep quiet (TCP: the connection stays open, unanswered)
  // Datagrams only:
  Reorder,   // hold it back until the next datagram has passed (at most `delay`, 50 ms if 0)
  Truncate,  // cut it to `truncateTo` bytes
  Empty,     // a datagram of no bytes in its place
  BadMac,    // flip the lowest bit of its MAC field (Corrupt where the datagram has none)
};

struct Fault {
  FaultKind kind = FaultKind::None;
  std::chrono::milliseconds delay{0};
  size_t corruptOffset = 0;
  uint8_t corruptMask = 0xff;
  size_t truncateTo = 0;
};

// What a policy sees of one answer before it is sent.
struct Outgoing {
  uint16_t localPort;  // the console port it leaves from
  std::span<const uint8_t> bytes;
  std::optional<size_t> macOffset = std::nullopt;  // where the datagram keeps its MAC, if it has one
};

// What a receive policy sees of one datagram before the console looks at it.
struct Incoming {
  uint16_t localPort;  // the console port it arrived on
  std::span<const uint8_t> bytes;
};

class FaultHooks {
 public:
  using Policy = std::function<Fault(const Outgoing&)>;
  using ReceivePolicy = std::function<Fault(const Incoming&)>;

  // The fault for every answer that no queued fault or policy decides.
  void always(Fault fault);
  // Queues a fault for the next `count` answers.
  void next(Fault fault, size_t count = 1);
  // Decides each answer itself (overrides the queue and the standing fault); empty to remove.
  void setPolicy(Policy policy);
  // The same for what the console receives.
  void alwaysOnReceive(Fault fault);
  void nextOnReceive(Fault fault, size_t count = 1);
  void setReceivePolicy(ReceivePolicy policy);
  void reset();  // both sides

  // Called by the roles, once per answer and once per datagram received.
  Fault decide(const Outgoing& outgoing);
  Fault decideReceived(const Incoming& incoming);

  // Applies a Corrupt fault to a copy of the bytes.
  static void corrupt(const Fault& fault, std::span<uint8_t> bytes);
  // Applies the faults that change the bytes (Corrupt, Truncate, Empty, BadMac) in place;
  // other kinds leave them as they are.
  static void alter(const Fault& fault, std::vector<uint8_t>& bytes, std::optional<size_t> macOffset);

  // Policies that lose, duplicate and reorder datagrams at random, each at its rate (0 to 1),
  // from a fixed seed so a run can be repeated.
  static Policy randomPolicy(uint32_t seed, double lossRate, double duplicateRate, double reorderRate);
  static ReceivePolicy randomReceivePolicy(uint32_t seed, double lossRate, double duplicateRate,
                                           double reorderRate);

 private:
  struct Side {
    Fault standing;
    std::deque<Fault> queued;
  };
  // Under mutex_: the policy-less decision of one side.
  static Fault take(Side& side);

  std::mutex mutex_;
  Side send_;
  Side receive_;
  Policy policy_;
  ReceivePolicy receivePolicy_;
};

}  // namespace sim
