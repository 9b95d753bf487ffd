#include "CorvelMacNative/platform/api/runloop/main_thread.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

// The main thread's id is the process id.
bool isMainThread() { return ::gettid() == ::getpid(); }

void requireMainThread(const char* operation) {
  if (isMainThread()) return;
  std::fprintf(stderr, "CorvelMacNative: %s called off the main thread\n", operation);
  std::abort();
}

}  // namespace platform
