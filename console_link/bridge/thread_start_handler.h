// The handler the bridge installs as the core's thread-start hook: names and prioritises the
// core's Takion, send-buffer, feedback and key-stream threads.
#pragma once

#include <cstdint>

#include "console_link/core/base/thread_start_hook.h"

namespace bridge {

// Installs nameCoreThread as the core's hook, once per process (the first streaming session
// does this; threads started before run without it).
void installThreadStartHook();

// The hook: on the calling core thread, Takion (4) and key-stream (11) threads get the
// user-interactive scheduling class and the names "CorvelTakion" and "CorvelGKCrypt"; Takion
// send-buffer (5) and feedback-sender (8) threads get the scheduling class only. Returns 0.
int32_t nameCoreThread(core::CoreThreadType type, void* user);

}  // namespace bridge
