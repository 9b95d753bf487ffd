// A fixed-size window over a circular sequence-number space (16 or 32 bits) that holds
// out-of-order entries until they can be taken in order.
//
// Entries are opaque pointers. Every entry the queue gives up (a duplicate, one too old or too far
// ahead, one discarded to make room, one left at fini) goes to the drop callback so the owner can
// release it; without a callback it is simply not kept. A queue belongs to one thread.
#pragma once

#include <cstdint>

#include "console_link/core/base/error_code.h"

namespace core {

enum class ReorderQueueDropStrategy : int32_t {
  Begin = 0,  // discard the oldest positions to make room
  End = 1,    // refuse the new entry (the default)
};

using ReorderQueueDropCb = void (*)(uint64_t seq_num, void* entry, void* user);

struct ReorderQueueSlot {
  void* entry;
  bool present;
};

struct ReorderQueue {
  uint64_t size_exp;  // 2^size_exp slots
  ReorderQueueSlot* slots;
  uint64_t begin;  // sequence number of the window's first position
  uint64_t count;  // positions covered from begin; may contain gaps
  bool (*seq_num_after)(uint64_t a, uint64_t b);
  bool (*seq_num_before)(uint64_t a, uint64_t b);
  uint64_t (*seq_num_add)(uint64_t a, uint64_t n);
  ReorderQueueDropStrategy drop_strategy;
  ReorderQueueDropCb drop_cb;
  void* drop_cb_user;
};

// Serial-number order for 16- and 32-bit sequence numbers: a lies after b when (a - b) modulo
// 2^W is in the lower half (and non-zero); values exactly half the space apart are unordered.
bool seq_num_16_after(uint64_t a, uint64_t b);
bool seq_num_16_before(uint64_t a, uint64_t b);
bool seq_num_32_after(uint64_t a, uint64_t b);
bool seq_num_32_before(uint64_t a, uint64_t b);

// An empty queue of 2^size_exp slots starting at begin, strategy End, no drop callback.
// Memory (4) when the slots cannot be allocated; InvalidData (11) for a size exponent whose window
// would not fit half the sequence space.
ErrorCode reorder_queue_init_16(ReorderQueue* queue, uint64_t size_exp, uint16_t begin);
ErrorCode reorder_queue_init_32(ReorderQueue* queue, uint64_t size_exp, uint32_t begin);

// Gives every entry still in the window to the drop callback, in position order, and frees the
// slots.
void reorder_queue_fini(ReorderQueue* queue);

void reorder_queue_push(ReorderQueue* queue, uint64_t seq_num, void* entry);

// Takes the entry at begin when it is there; a gap at the front blocks every entry behind it.
bool reorder_queue_pull(ReorderQueue* queue, uint64_t* seq_num, void** entry);

// Looks at the position begin + offset without changing anything; false for an empty slot or an
// offset outside the window.
bool reorder_queue_peek(ReorderQueue* queue, uint64_t offset, uint64_t* seq_num, void** entry);

// Gives the entry at begin + offset to the drop callback; begin never moves, but the window's end
// shrinks back to its last present entry when the last position was dropped.
void reorder_queue_drop(ReorderQueue* queue, uint64_t offset);

inline uint64_t reorder_queue_slot_count(const ReorderQueue* queue) { return uint64_t{1} << queue->size_exp; }

}  // namespace core
