// The process-wide start of the core.
#pragma once

#include "console_link/core/base/error_code.h"

namespace core {

// Run once per process before any other core operation (the bridge guards it). Initialises the
// Galois field used by forward error correction (Memory when that runs out of memory, Unknown on
// any other failure), then the internet path's process-wide state (Unknown when it cannot be set
// up).
ErrorCode lib_init();

}  // namespace core
