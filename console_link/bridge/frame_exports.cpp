// The exports of the interface frame: the version text and the handle check.
#include <cstdio>

#include "console_link/bridge/core_start.h"
#include "console_link/include/console_link.h"

extern "C" {

int32_t h01(char* text, size_t size) {
  bridge::initCoreOnce();
  if (text != nullptr && size != 0) {
    snprintf(text, size, "console_link v2.8 (core=%s, video-decoder=%s, opus=%s)", "ON", "VideoToolbox",
             "ON");
  }
  return 3;
}

int32_t h31(const void* pointer) { return pointer != nullptr ? 0 : -1; }

}  // extern "C"
