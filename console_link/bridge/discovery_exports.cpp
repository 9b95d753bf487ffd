// The discovery exports: a scan with a callback per console (h18) and a scan into an array (h03).
#include "console_link/bridge/boundary_guard.h"
#include "console_link/bridge/discovery_scan.h"
#include "console_link/include/console_link.h"

namespace {

// h03's collector: copies each new console while the array has room.
struct HostArray {
  DiscoveredHost* hosts;
  int32_t capacity;
  int32_t filled;

  static void onHost(const DiscoveredHost* host, void* user) {
    auto* array = static_cast<HostArray*>(user);
    if (array->filled < array->capacity) array->hosts[array->filled++] = *host;
  }
};

}  // namespace

extern "C" {

int32_t h18(const char* target, int32_t timeoutMs, DiscoveredHostCallback callback, void* user) {
  return bridge::guardBoundary(-1, [&] { return bridge::scanConsoles(target, timeoutMs, callback, user); });
}

int32_t h03(const char* target, int32_t timeoutMs, DiscoveredHost* hosts, int32_t capacity) {
  return bridge::guardBoundary(-1, [&] {
    if (hosts == nullptr || capacity < 1) return -1;
    HostArray array{hosts, capacity, 0};
    const int32_t found = h18(target, timeoutMs, HostArray::onHost, &array);
    return found < 0 ? found : array.filled;
  });
}

}  // extern "C"
