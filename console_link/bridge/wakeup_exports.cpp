// The wake-up export (h19) and its second name (h05).
#include "console_link/bridge/boundary_guard.h"
#include "console_link/bridge/core_start.h"
#include "console_link/bridge/discard_core_log.h"
#include "console_link/bridge/wake_credential.h"
#include "console_link/core/discovery/discovery.h"
#include "console_link/include/console_link.h"

extern "C" {

int32_t h19(const char* address, const char* credential, int32_t isPs5) {
  return bridge::guardBoundary(-1, [&] {
    bridge::initCoreOnce();
    // This test has to come before parseWakeCredential, which reads the text without checking for
    // null.
    if (address == nullptr || credential == nullptr) return -1;
    core::Log log;
    // The log lives on this stack frame and is set up before discovery_wakeup receives its
    // address.
    core::log_init(&log, bridge::kDiscardedLogMask, bridge::discardCoreLog, nullptr);
    const core::ErrorCode err =
        core::discovery_wakeup(&log, nullptr, address, bridge::parseWakeCredential(credential), isPs5 != 0);
    // Core error values are returned negated: 0 stays 0 and a value of 5 becomes -5.
    return -core::error_code_value(err);
  });
}

int32_t h05(const char* address, const char* credential, int32_t isPs5) {
  // Forwards to h19, so arguments and results mean the same under both names.
  return bridge::guardBoundary(-1, [&] { return h19(address, credential, isPs5); });
}

}  // extern "C"
