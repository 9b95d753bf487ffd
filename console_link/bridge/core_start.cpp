// Once-only core start.
#include "console_link/bridge/core_start.h"

#include <atomic>
#include <mutex>

#include "console_link/core/session/lib_init.h"

namespace bridge {
namespace {

std::once_flag g_coreStarted;
std::atomic<uint32_t> g_coreStartRuns{0};

}  // namespace

void initCoreOnce() {
  // A failure code from lib_init still counts as done; only an exception would leave the flag
  // unset and let the next call try again.
  std::call_once(g_coreStarted, [] {
    (void)core::lib_init();
    g_coreStartRuns.fetch_add(1, std::memory_order_relaxed);
  });
}

uint32_t coreStartRuns() { return g_coreStartRuns.load(std::memory_order_relaxed); }

}  // namespace bridge
