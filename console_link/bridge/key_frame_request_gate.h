#pragma once
// When a session's decode errors ask the console for a key frame: after more than five
// consecutive failed frames, at most once per 800 ms, and only when requests are wanted.
// Error callbacks come from several decoder threads at once, so the claim is one atomic step.

#include <atomic>
#include <cstdint>

namespace bridge {

class KeyFrameRequestGate {
 public:
  static constexpr int32_t kErrorsBeforeRequest = 5;
  static constexpr int64_t kMinIntervalMs = 800;

  // True when a request is due at `nowMs` (steady-clock milliseconds) for this error count; the
  // caller then sends it. The first request is never held back by the interval.
  bool claim(int32_t consecutiveErrors, int64_t nowMs);

 private:
  // Far enough in the past that the first request is due, yet without overflow in the subtraction.
  std::atomic<int64_t> lastRequestMs_ = INT64_MIN / 2;
};

}  // namespace bridge
