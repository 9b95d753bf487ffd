/*
 * Lets one of several racing callers claim a request: a failed exchange reloads `last`, so the
 * interval is tested again before retrying.
 */
#include "console_link/bridge/key_frame_request_gate.h"

namespace bridge {

bool KeyFrameRequestGate::claim(int32_t consecutiveErrors, int64_t nowMs) {
  if (consecutiveErrors <= kErrorsBeforeRequest) return false;
  int64_t last = lastRequestMs_.load(std::memory_order_acquire);
  for (;;) {
    if (nowMs - last < kMinIntervalMs) return false;
    if (lastRequestMs_.compare_exchange_weak(last, nowMs, std::memory_order_acq_rel)) return true;
  }
}

}  // namespace bridge
