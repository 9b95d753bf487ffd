// The log sink for core objects whose lines the bridge does not keep (discovery, wake-up,
// registration, raw-stream sessions, the streaming session's audio decoder).
#pragma once

#include <cstdint>

namespace bridge {

// A core LogCallback that drops every line. Stateless, so any thread may call it at once.
void discardCoreLog(uint32_t level, const char* text, void* user);

// The level mask the bridge gives these logs: errors and warnings.
inline constexpr uint32_t kDiscardedLogMask = 3;

}  // namespace bridge
