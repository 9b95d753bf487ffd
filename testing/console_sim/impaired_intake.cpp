/*
 * Puts each datagram through one fault decision, then passes it to take_ now, later or not at all.
 * Deferred work is a loop timer whose id stays in timers_ until it fires or is cancelled. A
 * reordered datagram also waits in held_ under that id, and either its timer or releaseHeld takes
 * it, whichever comes first. The timer callbacks capture this, so stop() must run before the
 * object is destroyed.
 */
#include "testing/console_sim/impaired_intake.h"

#include <memory>

namespace sim {
namespace {

constexpr std::chrono::milliseconds kReorderHold{50};

}  // namespace

ImpairedIntake::ImpairedIntake(PollLoop& loop, FaultHooks& faults, Take take)
    : loop_(loop), faults_(faults), take_(std::move(take)) {}

Fault ImpairedIntake::receive(const Received& datagram, std::optional<size_t> macOffset) {
  if (stopped_) return {};
  std::vector<uint8_t> bytes = datagram.bytes;
  const Fault fault = faults_.decideReceived(Incoming{datagram.localPort, bytes});
  switch (fault.kind) {
    case FaultKind::None:
      take_(std::move(bytes));
      break;
    case FaultKind::Drop:
    case FaultKind::Silent:
      break;
    case FaultKind::Duplicate:
      take_(bytes);
      take_(std::move(bytes));
      break;
    case FaultKind::Corrupt:
    case FaultKind::Truncate:
    case FaultKind::Empty:
    case FaultKind::BadMac:
      FaultHooks::alter(fault, bytes, macOffset);
      take_(std::move(bytes));
      break;
    case FaultKind::Delay:
      after(fault.delay, [this, bytes = std::move(bytes)]() mutable { take_(std::move(bytes)); });
      break;
    case FaultKind::Reorder: {
      // Taken after the next datagram that is taken, or when the hold runs out.
      auto id = std::make_shared<uint64_t>(0);
      *id = loop_.after(fault.delay.count() > 0 ? fault.delay : kReorderHold, [this, id] {
        timers_.erase(*id);
        auto it = held_.find(*id);
        if (it == held_.end()) return;
        // Removed from held_ before take_ runs, because take_ may call releaseHeld, which would
        // otherwise deliver it again.
        std::vector<uint8_t> held = std::move(it->second);
        held_.erase(it);
        take_(std::move(held));
      });
      timers_.insert(*id);
      held_[*id] = std::move(bytes);
      break;
    }
  }
  return fault;
}

void ImpairedIntake::releaseHeld() {
  if (held_.empty()) return;
  std::map<uint64_t, std::vector<uint8_t>> held;
  // Swapping first means that a take_ which calls releaseHeld again finds held_ empty and leaves
  // this loop's map alone.
  held.swap(held_);
  for (auto& [id, datagram] : held) {
    loop_.cancel(id);
    timers_.erase(id);
    take_(std::move(datagram));
  }
}

void ImpairedIntake::after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (stopped_) return;
  // The callback needs its own timer id, which is known only after the timer is made, so both
  // share this cell.
  auto id = std::make_shared<uint64_t>(0);
  *id = loop_.after(delay, [this, id, task = std::move(task)] {
    timers_.erase(*id);
    task();
  });
  timers_.insert(*id);
}

void ImpairedIntake::stop() {
  stopped_ = true;
  for (uint64_t id : timers_) loop_.cancel(id);
  timers_.clear();
  held_.clear();
}

}  // namespace sim
