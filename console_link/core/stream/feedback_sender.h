// The feedback sender: forwards the controller input to the console while a stream is up. Each
// change of ControllerState becomes history events and history packets at once (under the
// sender's mutex, on the caller's thread); the thread "Core Feedback Sender" sends the packets in
// order, repeats the latest 20, 50, 100 and 200 ms after its first send, and sends the analog part
// as a feedback state packet when it changes and every 200 ms in any case.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/cond.h"
#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"
#include "console_link/core/base/mutex.h"
#include "console_link/core/base/thread.h"
#include "console_link/core/stream/controller_state.h"
#include "console_link/core/stream/feedback_history.h"
#include "console_link/core/takion/takion.h"

namespace core {

inline constexpr size_t kFeedbackHistoryPacketSize = 768;
inline constexpr size_t kFeedbackHistoryQueueSize = 64;
inline constexpr size_t kFeedbackHistoryEvents = 16;
inline constexpr uint64_t kFeedbackStateIntervalMs = 200;

struct FeedbackHistoryPacket {
  uint8_t buf[kFeedbackHistoryPacketSize];
  uint64_t len;
  uint8_t count;  // events in buf
  uint16_t seq_num;
};

// Milliseconds of a monotonic clock.
using FeedbackClock = uint64_t (*)();

struct FeedbackSender {
  const Log* log;       // the Takion's
  FeedbackClock clock;  // what the thread times its packets and resends by
  Takion* takion;
  Thread thread;
  uint16_t state_seq_num;    // the thread's alone
  uint16_t history_seq_num;  // packets formatted so far; under mutex
  FeedbackHistoryBuffer history_buffer;
  FeedbackHistoryPacket queue[kFeedbackHistoryQueueSize];
  size_t queue_begin;  // the oldest
  size_t queue_count;
  // The last history packet taken from the queue (len 0: none yet), written only by the thread.
  FeedbackHistoryPacket last_history;
  uint64_t last_history_first_send_ms;
  size_t resend_index;  // 0 to 4; 4: no resend due
  bool should_stop;
  ControllerState state_sent;     // the analog values last sent
  ControllerState state_history;  // what the history events were last computed from
  ControllerState state_current;  // the newest state
  bool state_changed;
  Mutex mutex;  // guards everything above but the thread and state_seq_num
  Cond cond;
};

// Starts afresh on the Takion: rest states, empty queue, sequence numbers 0, the thread running.
// A failure releases what was created and returns its code.
ErrorCode feedback_sender_start(FeedbackSender* sender, Takion* takion);
// The same, timed by another clock (tests); its waits still sleep in real milliseconds.
ErrorCode feedback_sender_start_with_clock(FeedbackSender* sender, Takion* takion, FeedbackClock clock);
// Ends and joins the thread, then releases the mutex, condition and history buffer.
void feedback_sender_stop(FeedbackSender* sender);
// Takes the newest state: nothing when it equals the current one, else its history events are
// formatted into packets and the thread is woken. The lock's code when the mutex cannot be taken.
ErrorCode feedback_sender_set_controller_state(FeedbackSender* sender, const ControllerState* state);

}  // namespace core
