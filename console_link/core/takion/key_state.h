// Widening of the 32-bit key positions that travel in packets back to 64-bit positions.
//
// A KeyState remembers the last committed 64-bit position; a received 32-bit position is placed
// in the 2^32 window nearest to it, so the high half follows the low half's wraps forward and
// back.
#pragma once

#include <cstdint>

namespace core {

struct KeyState {
  uint64_t prev;  // the last committed key position
};

void key_state_init(KeyState* state);

// The 64-bit position whose low half is key_pos; with commit it becomes the committed value.
uint64_t key_state_request_pos(KeyState* state, uint32_t key_pos, bool commit);

void key_state_commit(KeyState* state, uint64_t prev);

}  // namespace core
