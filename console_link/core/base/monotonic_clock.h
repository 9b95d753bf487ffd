// The core's clock: every time-out, interval and time stamp inside the core is measured with it.
#pragma once

#include <cstdint>

namespace core {

// CLOCK_MONOTONIC in microseconds.
uint64_t time_now_monotonic_us();

}  // namespace core
