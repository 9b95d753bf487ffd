// KeyState: 32-to-64-bit key position widening.
#include "console_link/core/takion/key_state.h"

namespace core {

void key_state_init(KeyState* state) { state->prev = 0; }

uint64_t key_state_request_pos(KeyState* state, uint32_t key_pos, bool commit) {
  constexpr uint32_t kHalf = uint32_t{1} << 31;
  const auto lo = static_cast<uint32_t>(state->prev);
  uint32_t hi = static_cast<uint32_t>(state->prev >> 32);
  if (key_pos < lo && lo - key_pos > kHalf) {
    hi++;  // the low half wrapped forward
  } else if (key_pos > lo && key_pos - lo > kHalf && hi > 0) {
    hi--;  // a late packet from before the last wrap
  }
  const uint64_t result = (uint64_t{hi} << 32) | key_pos;
  if (commit) state->prev = result;
  return result;
}

void key_state_commit(KeyState* state, uint64_t prev) { state->prev = prev; }

}  // namespace core
