// The monotonic microsecond clock.
#include "console_link/core/base/monotonic_clock.h"

#include <ctime>

namespace core {

uint64_t time_now_monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Nanoseconds are cut, not rounded: 2 s and 5999 ns give 2000005.
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace core
