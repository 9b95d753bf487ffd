// Host events: the daemon's reports to the host, one compact JSON object per line on standard
// output, e.g. {"event":"hotkey","key":"alt_d"}. Lines from different threads never interleave.
#pragma once

#include <mutex>

#include <nlohmann/json.hpp>

namespace shared {

// Writes `object` as one line and flushes standard output. An object the JSON writer refuses
// (not an object, a number that is not finite, text that is not valid UTF-8) writes nothing.
// Safe from any thread; the lock is held for the write and flush only.
void emitEvent(const nlohmann::json& object);

// The process-wide lock around every host-event line, made on first use.
std::mutex& stdoutLock();

}  // namespace shared
