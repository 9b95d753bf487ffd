/*
 * Registrations, taken combinations and handlers share one mutex. A press is matched against the
 * registrations under that lock, turned into events and passed to deliver, which calls the
 * handlers once the lock is free again. The first handler installed on the shared registry also
 * queues the scene's presses on the main queue, and from there they take the same route as a press
 * made by a test.
 */
#include "CorvelMacNative/platform/standin/hot_keys_stand_in.h"

#include <algorithm>
#include <chrono>

#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/standin/scene.h"

namespace platform {

namespace {

// The scene's "hotKeyPresses": [{"keyCode": 100, "modifiers": 0, "afterMs": 0}, ...] are pressed
// on the main queue, each that long after the program installed its first handler. Entries with
// values of the wrong type or out of range are left out.
void scheduleScenePresses(StandInHotKeyRegistry& registry) {
  const nlohmann::json& document = activeScene().document;
  const auto presses = document.find("hotKeyPresses");
  if (presses == document.end() || !presses->is_array()) return;
  constexpr double kMaxCode = 4294967295.0;
  constexpr double kMaxDelayMs = 86400000.0;
  for (const nlohmann::json& press : *presses) {
    double keyCode, modifiers, afterMs;
    try {
      // A missing key code becomes -1, which the range check below rejects, so an entry without
      // one is skipped; modifiers and delay may be left out and count as 0.
      keyCode = sceneNumber(press, "keyCode", -1, "hotKeyPresses");
      modifiers = sceneNumber(press, "modifiers", 0, "hotKeyPresses");
      afterMs = sceneNumber(press, "afterMs", 0, "hotKeyPresses");
    } catch (const SceneError&) {
      continue;
    }
    // The range is checked before the casts because converting an out-of-range double to an
    // integer is undefined. Fractions pass and are cut off: a key code of 100.7 presses 100.
    if (!(keyCode >= 0 && keyCode <= kMaxCode && modifiers >= 0 && modifiers <= kMaxCode && afterMs >= 0 &&
          afterMs <= kMaxDelayMs)) {
      continue;
    }
    const auto code = static_cast<std::uint32_t>(keyCode);
    const auto mask = static_cast<std::uint32_t>(modifiers);
    // The task holds the registry by reference for up to a day, so the registry must outlive it.
    MainQueue::shared().asyncAfter(std::chrono::milliseconds(static_cast<std::int64_t>(afterMs)),
                                   [&registry, code, mask] { registry.press(code, mask); });
  }
}

}  // namespace

void StandInHotKeyRegistry::installHandler(Handler handler) {
  bool first;
  {
    std::lock_guard lock(mutex_);
    first = handlers_.empty();
    handlers_.push_back(std::move(handler));
  }
  // Whether this is the first handler is decided under the lock, so two threads can't both
  // schedule; the scheduling itself runs after the lock is released. After reset() the next
  // handler counts as first again.
  if (first && this == &HotKeyRegistry::shared()) scheduleScenePresses(*this);
}

HotKeyRegistry::Registration StandInHotKeyRegistry::registerHotKey(std::uint32_t keyCode,
                                                                   std::uint32_t modifiers,
                                                                   HotKeyIdentity identity) {
  std::lock_guard lock(mutex_);
  // A combination is held once, by another application or by an earlier registration here.
  if (taken_.contains({keyCode, modifiers})) return {kHotKeyExistsError, 0};
  const bool registeredHere = std::any_of(
      registered_.begin(), registered_.end(),
      [&](const Registered& entry) { return entry.keyCode == keyCode && entry.modifiers == modifiers; });
  if (registeredHere) return {kHotKeyExistsError, 0};
  // References start at 1, so the 0 returned with an error matches no registration. reset()
  // doesn't restart the numbering, and an old reference stays invalid afterwards.
  const HotKeyRef ref = nextRef_++;
  registered_.push_back({ref, keyCode, modifiers, identity});
  return {kHotKeyNoError, ref};
}

int StandInHotKeyRegistry::unregisterHotKey(HotKeyRef ref) {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(registered_.begin(), registered_.end(),
                                  [ref](const Registered& entry) { return entry.ref == ref; });
  if (found == registered_.end()) return kHotKeyInvalidReference;
  registered_.erase(found);
  return kHotKeyNoError;
}

void StandInHotKeyRegistry::markTaken(std::uint32_t keyCode, std::uint32_t modifiers, bool taken) {
  std::lock_guard lock(mutex_);
  if (taken) {
    taken_.insert({keyCode, modifiers});
  } else {
    taken_.erase({keyCode, modifiers});
  }
}

// As registerHotKey refuses duplicates, the result is 0 or 1. Combinations marked as taken aren't
// consulted here: one marked after its registration still fires.
int StandInHotKeyRegistry::press(std::uint32_t keyCode, std::uint32_t modifiers) {
  std::vector<HotKeyEvent> events;
  {
    std::lock_guard lock(mutex_);
    for (const Registered& entry : registered_) {
      if (entry.keyCode == keyCode && entry.modifiers == modifiers) events.push_back({entry.identity});
    }
  }
  deliver(events);
  return static_cast<int>(events.size());
}

void StandInHotKeyRegistry::pressUnreadable() { deliver({HotKeyEvent{}}); }

void StandInHotKeyRegistry::deliver(const std::vector<HotKeyEvent>& events) {
  // Handlers run without the lock: they may register or unregister keys themselves.
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers = handlers_;
  }
  for (const HotKeyEvent& event : events) {
    for (const Handler& handler : handlers) handler(event);
  }
}

std::vector<StandInHotKeyRegistry::Registered> StandInHotKeyRegistry::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

std::size_t StandInHotKeyRegistry::handlerCount() const {
  std::lock_guard lock(mutex_);
  return handlers_.size();
}

void StandInHotKeyRegistry::reset() {
  std::lock_guard lock(mutex_);
  handlers_.clear();
  registered_.clear();
  taken_.clear();
}

}  // namespace platform
