// The version text (h01) and the handle check (h31).
#include <cstdio>

#include "console_link/bridge/boundary_guard.h"
#include "console_link/bridge/core_start.h"
#include "console_link/include/console_link.h"

extern "C" {

int32_t h01(char* text, size_t size) {
  return bridge::guardBoundary(3, [&] {
    bridge::initCoreOnce();
    // The core is initialised even when no text is wanted. With a buffer too small, snprintf cuts
    // the text and still terminates it; the return value does not show this.
    if (text != nullptr && size != 0) {
      snprintf(text, size, "console_link v2.8 (core=%s, video-decoder=%s, opus=%s)", "ON", "VideoToolbox",
               "ON");
    }
    return 3;
  });
}

int32_t h31(const void* pointer) {
  // Only null is detected; the pointer is never dereferenced.
  return bridge::guardBoundary(-1, [&] { return pointer != nullptr ? 0 : -1; });
}

}  // extern "C"
