// Feedback history: the discrete controller events (buttons, triggers, touch points) sent to the
// console, the ring that keeps the newest of them, and the routine that turns a change of
// ControllerState into events.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"
#include "console_link/core/stream/controller_state.h"

namespace core {

// One event: 2, 3 or 5 bytes.
struct FeedbackHistoryEvent {
  uint8_t buf[5];
  uint64_t len;
};

// Button event for one of the sixteen single-bit masks 0x1..0x8000: bits 0 to 9 carry the value
// (0 released, 255 pressed); bits 10 to 15 use one code for pressed (value != 0) and another for
// released. 11 for any other mask (the event is then unusable).
ErrorCode feedback_history_event_set_button(FeedbackHistoryEvent* event, uint64_t button, uint8_t value);

// Touch point down or moved (0xD0), or lifted (0xC0), with its id and 12-bit coordinates.
void feedback_history_event_set_touch(FeedbackHistoryEvent* event, bool down, int8_t id, uint16_t x,
                                      uint16_t y);

// A ring of events with the newest first.
struct FeedbackHistoryBuffer {
  FeedbackHistoryEvent* events;
  size_t capacity;
  size_t begin;  // index of the newest event
  size_t len;    // events held, at most capacity
};

// Allocates `capacity` zeroed events: 4 when that fails, 11 for a capacity of 0.
ErrorCode feedback_history_buffer_init(FeedbackHistoryBuffer* buffer, size_t capacity);
void feedback_history_buffer_fini(FeedbackHistoryBuffer* buffer);

// Stores the event as the newest; when the ring is full the oldest falls out.
void feedback_history_buffer_push(FeedbackHistoryBuffer* buffer, const FeedbackHistoryEvent* event);

// Writes the held events newest first into `out` and their total length into `*size`. 12 when the
// next event would pass `*size` (the events before it are written; `*size` is left as it was).
ErrorCode feedback_history_buffer_format(const FeedbackHistoryBuffer* buffer, uint8_t* out, size_t* size);

// Called after each event pushed by feedback_history_push_state_change.
using FeedbackHistoryPushCallback = void (*)(FeedbackHistoryBuffer* buffer, void* user);

// Pushes the events that lead from `old_state` to `new_state`: released buttons, touch changes
// (point 0, then 1), pressed buttons, then the triggers. True when at least one event was pushed.
bool feedback_history_push_state_change(FeedbackHistoryBuffer* buffer, const Log* log,
                                        const ControllerState* old_state, const ControllerState* new_state,
                                        FeedbackHistoryPushCallback callback, void* user);

}  // namespace core
