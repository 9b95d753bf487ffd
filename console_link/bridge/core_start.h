// The once-only start of the protocol core for the whole process.
#pragma once

#include <cstdint>

namespace bridge {

// Runs the core's lib_init exactly once per process; concurrent first callers wait until that
// run has finished. Its result is not looked at: a core that failed to start shows itself in
// the later core operations' results.
void initCoreOnce();

// How many times the core start has run in this process: 0 before the first export, then 1.
uint32_t coreStartRuns();

}  // namespace bridge
