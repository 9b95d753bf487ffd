// Test support: caps the process's private writable memory a little above what it uses now, so
// that a large allocation fails as it would on a machine short of memory. Meant for the child of
// a death test. A sanitizer's shadow memory counts against the cap, so tests using it skip
// themselves in the sanitizer builds.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryLimitUsable = false;
#else
inline constexpr bool kMemoryLimitUsable = true;
#endif

inline bool limitDataMemory(std::size_t headroom) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmData:", 0) == 0) {
      const std::size_t used = std::stoull(line.substr(7)) * 1024;  // reported in kB
      const rlimit limit{used + headroom, used + headroom};
      return setrlimit(RLIMIT_DATA, &limit) == 0;
    }
  }
  return false;
}
