/*
 * One process-wide pasteboard holds optional text, and clearing or setting it raises the change
 * count by one, so a clear then a set adds two.
 */
#include "CorvelMacNative/platform/system/pasteboard.h"

#include "CorvelMacNative/platform/runloop/main_thread.h"

namespace platform {

Pasteboard& Pasteboard::general() {
  CORVEL_ASSERT_MAIN_THREAD();
  static Pasteboard pasteboard;
  return pasteboard;
}

std::int64_t Pasteboard::clearContents() {
  text_.reset();
  return ++changeCount_;
}

bool Pasteboard::setString(const std::string& text) {
  text_ = text;
  ++changeCount_;
  return true;
}

}  // namespace platform
