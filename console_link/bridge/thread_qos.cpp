// Counted no-op scheduling-class requests.
#include "console_link/bridge/thread_qos.h"

#include <atomic>

namespace bridge {
namespace {

// Shared by all threads of the process and never reset, so it only grows.
std::atomic<uint64_t> g_userInteractiveRequests{0};

}  // namespace

// Relaxed order is enough because no other data is published through the count.
void setCurrentThreadUserInteractive() { g_userInteractiveRequests.fetch_add(1, std::memory_order_relaxed); }

uint64_t userInteractiveRequests() { return g_userInteractiveRequests.load(std::memory_order_relaxed); }

}  // namespace bridge
