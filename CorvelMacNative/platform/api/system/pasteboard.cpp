/*
 * Keeps the text and a change count that clearing and setting both raise, even when the contents
 * stay the same.
 */
#include "CorvelMacNative/platform/api/system/pasteboard.h"

#include "CorvelMacNative/platform/api/runloop/main_thread.h"

namespace platform {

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
