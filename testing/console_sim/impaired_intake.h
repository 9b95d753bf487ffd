// The receive side of a role's fault hooks, on the poll loop: each datagram the role receives is
// handed to its `take` as the next receive fault says: at once, never (Drop, Silent), twice
// (Duplicate), altered (Corrupt, Truncate, Empty, BadMac), after a delay, or held back until the
// next datagram has been taken (Reorder; at most the fault's delay, 50 ms if 0).
//
//   ImpairedIntake intake_{loop_, faults_, [this](std::vector<uint8_t> b) { take(std::move(b)); }};
//   void onDatagram(const Received& d) { intake_.receive(d); }
//   void take(std::vector<uint8_t> bytes) { …; intake_.releaseHeld(); }
//   ~Role() { loop_.runSync([&] { intake_.stop(); }); … }
//
// Loop thread only. It also runs the role's own timers (`after`), so that one stop() cancels
// everything the role left on the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "testing/console_sim/fault_hooks.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"

namespace sim {

class ImpairedIntake {
 public:
  using Take = std::function<void(std::vector<uint8_t> bytes)>;

  ImpairedIntake(PollLoop& loop, FaultHooks& faults, Take take);

  // Decides the receive fault of one datagram and applies it; returns the fault. macOffset:
  // where the datagram keeps its MAC, for a BadMac fault.
  Fault receive(const Received& datagram, std::optional<size_t> macOffset = std::nullopt);
  // Takes what Reorder faults held back, in arrival order; the role calls it after each
  // datagram it has taken.
  void releaseHeld();
  // Runs task on the loop after delay, unless stopped first.
  void after(std::chrono::milliseconds delay, std::function<void()> task);
  // Cancels every timer and held datagram; later calls of receive and after do nothing.
  void stop();
  bool stopped() const { return stopped_; }

 private:
  PollLoop& loop_;
  FaultHooks& faults_;
  Take take_;
  std::map<uint64_t, std::vector<uint8_t>> held_;  // by timer id
  std::set<uint64_t> timers_;
  bool stopped_ = false;
};

}  // namespace sim
