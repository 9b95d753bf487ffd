/*
 * Turns the difference between two controller states into short byte events and keeps them in a
 * fixed ring, newest first. feedback_history_push_state_change compares the states, builds each
 * event on the stack, stores it and then calls the callback, so a caller can format the ring after
 * every single event. Init must succeed before the ring is used, and fini returns it to capacity
 * 0, where a push does nothing. There is no locking here, so threads that share a buffer must
 * serialize their calls.
 */
#include "console_link/core/stream/feedback_history.h"

#include <cstdlib>
#include <cstring>

namespace core {

namespace {

constexpr uint8_t kEventButton = 0x80;
constexpr uint8_t kEventTouchDown = 0xD0;
constexpr uint8_t kEventTouchUp = 0xC0;
constexpr uint8_t kCodeL2 = 0x86;
constexpr uint8_t kCodeR2 = 0x87;

// Codes of the buttons that carry a value (bits 0 to 9).
constexpr uint8_t kValueButtonCodes[10] = {0x88, 0x89, 0x8A, 0x8B, 0x82, 0x83, 0x80, 0x81, 0x84, 0x85};
// Pressed and released codes of the buttons without a value (bits 10 to 15).
constexpr uint8_t kPressedCodes[6] = {0xAF, 0xB0, 0xAC, 0xAD, 0xB1, 0xAE};
constexpr uint8_t kReleasedCodes[6] = {0x8F, 0x90, 0x8C, 0x8D, 0x91, 0x8E};

constexpr int kButtonBits = 16;

// The callback runs once the event is stored, so it finds that event at the front, and it may
// shorten the ring before the next push. The flag is only ever set to true, so it accumulates over
// a whole state change.
void pushEvent(FeedbackHistoryBuffer* buffer, const FeedbackHistoryEvent& event,
               FeedbackHistoryPushCallback callback, void* user, bool* pushed) {
  feedback_history_buffer_push(buffer, &event);
  if (callback) callback(buffer, user);
  *pushed = true;
}

void pushTrigger(FeedbackHistoryBuffer* buffer, uint8_t code, uint8_t value,
                 FeedbackHistoryPushCallback callback, void* user, bool* pushed) {
  const FeedbackHistoryEvent event{{kEventButton, code, value, 0, 0}, 3};
  pushEvent(buffer, event, callback, user, pushed);
}

void pushButtons(FeedbackHistoryBuffer* buffer, const Log* log, uint32_t changed, uint8_t value,
                 FeedbackHistoryPushCallback callback, void* user, bool* pushed) {
  // Lowest bit first, one event per changed bit; bits above 15 are ignored. With old buttons 0x3
  // and new buttons 0x6, the release call gets 0x1 and the press call gets 0x4.
  for (int bit = 0; bit < kButtonBits; bit++) {
    const uint64_t mask = uint64_t{1} << bit;
    if (!(changed & mask)) continue;
    FeedbackHistoryEvent event;
    if (feedback_history_event_set_button(&event, mask, value) != ErrorCode::Success) {
      log_printf(log, kLogError, "Feedback Sender failed to format button history event for button id %llu",
                 static_cast<unsigned long long>(mask));
      continue;
    }
    pushEvent(buffer, event, callback, user, pushed);
  }
}

}  // namespace

ErrorCode feedback_history_event_set_button(FeedbackHistoryEvent* event, uint64_t button, uint8_t value) {
  // Clearing the lowest set bit leaves 0 only for a single-bit mask. The upper bound keeps bit -
  // 10 inside the six-entry tables.
  if (button == 0 || (button & (button - 1)) != 0 || button > 0x8000) return ErrorCode::InvalidData;
  const int bit = __builtin_ctzll(button);
  event->buf[0] = kEventButton;
  if (bit < 10) {
    event->buf[1] = kValueButtonCodes[bit];
    event->buf[2] = value;
    event->len = 3;
  } else {
    // Mask 0x400 is bit 10, so it gives 0xAF when pressed and 0x8F when released.
    event->buf[1] = value ? kPressedCodes[bit - 10] : kReleasedCodes[bit - 10];
    event->len = 2;
  }
  return ErrorCode::Success;
}

void feedback_history_event_set_touch(FeedbackHistoryEvent* event, bool down, int8_t id, uint16_t x,
                                      uint16_t y) {
  event->buf[0] = down ? kEventTouchDown : kEventTouchUp;
  event->buf[1] = static_cast<uint8_t>(id);
  event->buf[2] = static_cast<uint8_t>((x >> 4) & 0xFF);
  // The middle byte holds the low four bits of x and the high four of y: x 0x123 and y 0x456
  // become 0x12, 0x34, 0x56.
  event->buf[3] = static_cast<uint8_t>(((x & 0x0F) << 4) | ((y >> 8) & 0x0F));
  event->buf[4] = static_cast<uint8_t>(y & 0xFF);
  event->len = 5;
}

ErrorCode feedback_history_buffer_init(FeedbackHistoryBuffer* buffer, size_t capacity) {
  if (capacity == 0) return ErrorCode::InvalidData;
  buffer->events = static_cast<FeedbackHistoryEvent*>(std::calloc(capacity, sizeof(FeedbackHistoryEvent)));
  if (!buffer->events) return ErrorCode::Memory;
  buffer->capacity = capacity;
  buffer->begin = 0;
  buffer->len = 0;
  return ErrorCode::Success;
}

void feedback_history_buffer_fini(FeedbackHistoryBuffer* buffer) {
  std::free(buffer->events);
  buffer->events = nullptr;
  buffer->capacity = 0;
  buffer->begin = 0;
  buffer->len = 0;
}

void feedback_history_buffer_push(FeedbackHistoryBuffer* buffer, const FeedbackHistoryEvent* event) {
  if (buffer->capacity == 0) return;
  // Adding the capacity before subtracting keeps the unsigned index from wrapping: begin 0 in a
  // ring of 16 moves to 15. In a full ring that slot holds the oldest event, which is overwritten.
  buffer->begin = (buffer->begin + buffer->capacity - 1) % buffer->capacity;
  buffer->events[buffer->begin] = *event;
  if (buffer->len < buffer->capacity) buffer->len++;
}

ErrorCode feedback_history_buffer_format(const FeedbackHistoryBuffer* buffer, uint8_t* out, size_t* size) {
  size_t written = 0;
  for (size_t i = 0; i < buffer->len; i++) {
    const FeedbackHistoryEvent& event = buffer->events[(buffer->begin + i) % buffer->capacity];
    const size_t len = event.len <= sizeof(event.buf) ? static_cast<size_t>(event.len) : sizeof(event.buf);
    // written never passes *size, so this subtraction cannot wrap.
    if (len > *size - written) return ErrorCode::BufTooSmall;
    std::memcpy(out + written, event.buf, len);
    written += len;
  }
  *size = written;
  return ErrorCode::Success;
}

bool feedback_history_push_state_change(FeedbackHistoryBuffer* buffer, const Log* log,
                                        const ControllerState* old_state, const ControllerState* new_state,
                                        FeedbackHistoryPushCallback callback, void* user) {
  bool pushed = false;
  pushButtons(buffer, log, old_state->buttons & ~new_state->buttons, 0, callback, user, &pushed);

  for (int t = 0; t < 2; t++) {
    const ControllerTouch& o = old_state->touches[t];
    const ControllerTouch& n = new_state->touches[t];
    FeedbackHistoryEvent event;
    if (o.id >= 0 && o.id != n.id) {
      // A lift is reported at the point's last known position, under its old id.
      feedback_history_event_set_touch(&event, false, o.id, o.x, o.y);
    } else if (n.id >= 0 && (o.id != n.id || o.x != n.x || o.y != n.y)) {
      feedback_history_event_set_touch(&event, true, n.id, n.x, n.y);
    } else {
      continue;
    }
    pushEvent(buffer, event, callback, user, &pushed);
  }

  pushButtons(buffer, log, ~old_state->buttons & new_state->buttons, 255, callback, user, &pushed);

  if (old_state->l2 != new_state->l2) pushTrigger(buffer, kCodeL2, new_state->l2, callback, user, &pushed);
  if (old_state->r2 != new_state->r2) pushTrigger(buffer, kCodeR2, new_state->r2, callback, user, &pushed);
  return pushed;
}

}  // namespace core
