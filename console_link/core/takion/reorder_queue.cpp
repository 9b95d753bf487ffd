// Reorder queue: a sliding window of slots indexed by sequence number modulo the slot count.
#include "console_link/core/takion/reorder_queue.h"

#include <cstdlib>

namespace core {
namespace {

// Keeps out-of-order entries in a circular array until they can be taken in sequence. The window
// covers count positions from begin, and a position's slot is its sequence number modulo the slot
// count. Push extends the window or fills gaps, pull takes from the front and advances begin, and
// drop empties a position in place. The width-specific helpers are chosen at init and stored as
// function pointers, so the queue functions work for 16- and 32-bit numbers alike. Entries the
// queue rejects or discards leave through give_up.
template <int W>
constexpr uint64_t kMask = (uint64_t{1} << W) - 1;

template <int W>
constexpr uint64_t kHalf = uint64_t{1} << (W - 1);

// Masking the difference makes the order survive wrap-around: with W = 16, a = 2 and b = 65535
// give d = 3, so 2 lies after 65535.
template <int W>
bool seq_after(uint64_t a, uint64_t b) {
  uint64_t d = (a - b) & kMask<W>;
  return d != 0 && d < kHalf<W>;
}

template <int W>
bool seq_before(uint64_t a, uint64_t b) {
  uint64_t d = (a - b) & kMask<W>;
  // Strictly greater, so a distance of exactly half is neither before nor after; push has a
  // separate branch for that case.
  return d > kHalf<W>;
}

template <int W>
uint64_t seq_add(uint64_t a, uint64_t n) {
  return (a + n) & kMask<W>;
}

template <int W>
ErrorCode init(ReorderQueue* queue, uint64_t size_exp, uint64_t begin) {
  // The window must stay well inside half the sequence space for serial order to hold.
  if (size_exp > W - 2) return ErrorCode::InvalidData;
  // calloc leaves each slot with present false. The record is written only after this succeeds, so
  // a failed init leaves it unchanged.
  auto* slots = static_cast<ReorderQueueSlot*>(calloc(uint64_t{1} << size_exp, sizeof(ReorderQueueSlot)));
  if (slots == nullptr) return ErrorCode::Memory;
  queue->size_exp = size_exp;
  queue->slots = slots;
  queue->begin = begin & kMask<W>;
  queue->count = 0;
  queue->seq_num_after = seq_after<W>;
  queue->seq_num_before = seq_before<W>;
  queue->seq_num_add = seq_add<W>;
  queue->drop_strategy = ReorderQueueDropStrategy::End;
  queue->drop_cb = nullptr;
  queue->drop_cb_user = nullptr;
  return ErrorCode::Success;
}

// The mask works as a modulo because the slot count is a power of two. That count also divides the
// sequence space, so neighbours stay neighbours across the wrap: with 8 slots, 65535 maps to slot
// 7 and 0 to slot 0. Two positions of one window therefore never share a slot.
ReorderQueueSlot& slot_of(ReorderQueue* queue, uint64_t seq_num) {
  return queue->slots[seq_num & (reorder_queue_slot_count(queue) - 1)];
}

void give_up(ReorderQueue* queue, uint64_t seq_num, void* entry) {
  if (queue->drop_cb != nullptr) queue->drop_cb(seq_num, entry, queue->drop_cb_user);
}

}  // namespace

bool seq_num_16_after(uint64_t a, uint64_t b) { return seq_after<16>(a, b); }
bool seq_num_16_before(uint64_t a, uint64_t b) { return seq_before<16>(a, b); }
bool seq_num_32_after(uint64_t a, uint64_t b) { return seq_after<32>(a, b); }
bool seq_num_32_before(uint64_t a, uint64_t b) { return seq_before<32>(a, b); }

ErrorCode reorder_queue_init_16(ReorderQueue* queue, uint64_t size_exp, uint16_t begin) {
  return init<16>(queue, size_exp, begin);
}

ErrorCode reorder_queue_init_32(ReorderQueue* queue, uint64_t size_exp, uint32_t begin) {
  return init<32>(queue, size_exp, begin);
}

void reorder_queue_fini(ReorderQueue* queue) {
  for (uint64_t i = 0; i < queue->count; i++) {
    uint64_t seq_num = queue->seq_num_add(queue->begin, i);
    ReorderQueueSlot& slot = slot_of(queue, seq_num);
    if (slot.present) give_up(queue, seq_num, slot.entry);
  }
  free(queue->slots);
  queue->slots = nullptr;
  queue->count = 0;
}

// Ends in one of two ways: the entry is stored, or it goes to give_up. An empty window has end
// equal to begin, so a push at begin skips the first test and reaches the growing loop.
void reorder_queue_push(ReorderQueue* queue, uint64_t seq_num, void* entry) {
  const uint64_t slots = reorder_queue_slot_count(queue);
  uint64_t end = queue->seq_num_add(queue->begin, queue->count);

  // Inside the window: fill the gap, or refuse a duplicate.
  if ((seq_num == queue->begin || queue->seq_num_after(seq_num, queue->begin)) &&
      queue->seq_num_before(seq_num, end)) {
    ReorderQueueSlot& slot = slot_of(queue, seq_num);
    if (slot.present) {
      give_up(queue, seq_num, entry);
      return;
    }
    slot.entry = entry;
    slot.present = true;
    return;
  }

  if (queue->seq_num_before(seq_num, queue->begin)) {
    give_up(queue, seq_num, entry);  // already passed
    return;
  }

  if (seq_num != end && !queue->seq_num_after(seq_num, end)) {
    // Exactly half the space away: only an empty window that may discard restarts there.
    if (queue->drop_strategy == ReorderQueueDropStrategy::Begin && queue->count == 0) {
      queue->begin = seq_num;
    } else {
      give_up(queue, seq_num, entry);
      return;
    }
  } else if (!queue->seq_num_before(seq_num, queue->seq_num_add(queue->begin, slots))) {
    // With begin 10 and 8 slots, 17 still fits and 18 does not.
    if (queue->drop_strategy == ReorderQueueDropStrategy::End) {
      give_up(queue, seq_num, entry);
      return;
    }
    // Discard from the front until the new position fits.
    while (queue->count > 0 && !queue->seq_num_before(seq_num, queue->seq_num_add(queue->begin, slots))) {
      ReorderQueueSlot& front = slot_of(queue, queue->begin);
      if (front.present) {
        // Cleared before the callback runs, so the slot already counts as empty when its entry is
        // handed over. Gaps are passed without a callback.
        front.present = false;
        give_up(queue, queue->begin, front.entry);
      }
      queue->begin = queue->seq_num_add(queue->begin, 1);
      queue->count--;
    }
    // Once nothing is left, the window restarts at the new entry instead of waiting for the
    // numbers in between. With 8 slots, begin 10 and count 1, pushing 18 discards 10 and sets
    // begin to 18, not 11.
    if (queue->count == 0) queue->begin = seq_num;
  }

  // Grow up to and including seq_num; positions passed over become gaps.
  while (
      queue->seq_num_before(queue->seq_num_add(queue->begin, queue->count), queue->seq_num_add(seq_num, 1))) {
    slot_of(queue, queue->seq_num_add(queue->begin, queue->count)).present = false;
    queue->count++;
  }
  ReorderQueueSlot& slot = slot_of(queue, seq_num);
  slot.entry = entry;
  slot.present = true;
}

// The drop callback is not involved, so the entry passes to the caller. Either output may be null,
// but with a null entry the pointer is handed to nobody.
bool reorder_queue_pull(ReorderQueue* queue, uint64_t* seq_num, void** entry) {
  if (queue->count == 0) return false;
  ReorderQueueSlot& slot = slot_of(queue, queue->begin);
  if (!slot.present) return false;
  if (seq_num != nullptr) *seq_num = queue->begin;
  if (entry != nullptr) *entry = slot.entry;
  slot.present = false;
  queue->begin = queue->seq_num_add(queue->begin, 1);
  queue->count--;
  return true;
}

// Both outputs must be non-null, unlike in pull, and they are written only when the result is
// true.
bool reorder_queue_peek(ReorderQueue* queue, uint64_t offset, uint64_t* seq_num, void** entry) {
  if (offset >= queue->count) return false;
  uint64_t at = queue->seq_num_add(queue->begin, offset);
  ReorderQueueSlot& slot = slot_of(queue, at);
  if (!slot.present) return false;
  *seq_num = at;
  *entry = slot.entry;
  return true;
}

void reorder_queue_drop(ReorderQueue* queue, uint64_t offset) {
  if (offset >= queue->count) return;
  uint64_t at = queue->seq_num_add(queue->begin, offset);
  ReorderQueueSlot& slot = slot_of(queue, at);
  if (slot.present) {
    slot.present = false;
    give_up(queue, at, slot.entry);
  }
  // A position dropped from the middle stays in the window as a gap and blocks pull until it is
  // filled or discarded.
  if (offset + 1 != queue->count) return;
  // Gaps before the dropped end go too: with 10 present, 11 missing and 12 dropped, count falls
  // from 3 to 1.
  while (queue->count > 0 && !slot_of(queue, queue->seq_num_add(queue->begin, queue->count - 1)).present) {
    queue->count--;
  }
}

}  // namespace core
