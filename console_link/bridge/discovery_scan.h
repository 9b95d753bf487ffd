// A bounded scan of the local network for consoles (h18, h03): two rounds of search requests for
// both console generations, every distinct console reported once as a DiscoveredHost.
#pragma once

#include <cstdint>

#include "console_link/include/console_link.h"

namespace bridge {

// How long a scan runs and when its second round goes out, from the host's time-out.
struct ScanTiming {
  uint32_t totalMs;
  uint32_t secondRoundAfterMs;
};

// 2000 ms for a time-out below 1, else the time-out held within 300..10,000 ms; the second round
// after half of it, at most 350 ms.
ScanTiming scanTiming(int32_t timeoutMs);

// Runs one scan (the body of h18): the number of distinct consoles, -1 when the discovery socket
// cannot be opened, -2 when its thread cannot start. A target that parses as an IPv4 address is
// searched alone (0.0.0.0: nothing is sent); any other target, null or empty, is broadcast to.
int32_t scanConsoles(const char* target, int32_t timeoutMs, DiscoveredHostCallback callback, void* user);

}  // namespace bridge
