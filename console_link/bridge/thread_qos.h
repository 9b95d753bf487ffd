// Scheduling classes of the bridge's threads. Linux has no per-thread quality-of-service class
// like the one the handler asks for, so the request is a no-op that is counted.
#pragma once

#include <cstdint>

namespace bridge {

// Asks for the user-interactive class for the calling thread.
void setCurrentThreadUserInteractive();

// How many requests were made in this process.
uint64_t userInteractiveRequests();

}  // namespace bridge
