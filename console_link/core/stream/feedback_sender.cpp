/*
 * Hands controller changes from the calling thread to one sending thread through a mutex, a
 * condition and a ring of ready-made history packets. The caller's side formats a packet for each
 * event at once, so a quick press and release both survive a late thread, while sticks and motion
 * are kept only as the newest state. The thread chooses its work under the mutex, sends unlocked,
 * then locks again to record what it sent. Start must succeed before the other calls, and no
 * setter may overlap or follow stop, which destroys the mutex.
 */
#include "console_link/core/stream/feedback_sender.h"

#include <algorithm>
#include <cmath>

#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/base/thread_start_hook.h"
#include "console_link/core/stream/feedback_state.h"
#include "console_link/core/takion/takion_send.h"

namespace core {

namespace {

// resend_index walks this table. Each delay counts from the first send, so the gaps between sends
// are 20, 30, 50 and 100 ms.
constexpr uint64_t kResendDelaysMs[] = {20, 50, 100, 200};
constexpr size_t kNoResend = 4;
// Events a packet carries besides the newest one.
constexpr size_t kHistoryEventsKept = 8;

uint64_t monotonic_ms() { return time_now_monotonic_us() / 1000; }

// Queued packets need no test of their own, because the setter raises state_changed in the same
// locked section that queues them.
bool stop_or_changed(void* user) {
  auto* sender = static_cast<FeedbackSender*>(user);
  return sender->should_stop || sender->state_changed;
}

// Sticks or motion sensors moved since what was last sent.
bool analog_changed(const ControllerState& now, const ControllerState& sent) {
  if (now.left_x != sent.left_x || now.left_y != sent.left_y || now.right_x != sent.right_x ||
      now.right_y != sent.right_y)
    return true;
  const float a[] = {now.gyro_x,  now.gyro_y,   now.gyro_z,   now.accel_x,  now.accel_y,
                     now.accel_z, now.orient_x, now.orient_y, now.orient_z, now.orient_w};
  const float b[] = {sent.gyro_x,  sent.gyro_y,   sent.gyro_z,   sent.accel_x,  sent.accel_y,
                     sent.accel_z, sent.orient_x, sent.orient_y, sent.orient_z, sent.orient_w};
  for (size_t i = 0; i < std::size(a); i++) {
    if (!controller_state_float_close(a[i], b[i])) return true;  // as the state equality compares
  }
  return false;
}

// After each history event, with mutex held: the whole buffer becomes the next queued packet.
void history_packet_cb(FeedbackHistoryBuffer* buffer, void* user) {
  auto* sender = static_cast<FeedbackSender*>(user);
  sender->history_seq_num++;
  const size_t index = (sender->queue_begin + sender->queue_count) % kFeedbackHistoryQueueSize;
  FeedbackHistoryPacket& slot = sender->queue[index];
  size_t size = sizeof(slot.buf);
  if (feedback_history_buffer_format(buffer, slot.buf, &size) != ErrorCode::Success) {
    log_printf(sender->log, kLogError, "Feedback Sender failed to format history buffer");
    return;
  }
  slot.len = size;
  slot.count = static_cast<uint8_t>(buffer->len);
  // The counter was already advanced above, so subtracting 1 numbers the packets from 0. The cast
  // makes the number after 65535 come out as 0 again.
  slot.seq_num = static_cast<uint16_t>(sender->history_seq_num - 1);
  if (sender->queue_count == kFeedbackHistoryQueueSize) {
    // The slot just written was the oldest.
    sender->queue_begin = (sender->queue_begin + 1) % kFeedbackHistoryQueueSize;
    log_printf(sender->log, kLogWarning, "Feedback Sender history packet queue overflow");
  } else {
    sender->queue_count++;
  }
  // The next packet thus carries at most nine events, the new one and eight repeats, or 45 bytes.
  // The repeats let a later packet make up for a lost one.
  if (buffer->len > kHistoryEventsKept) buffer->len = kHistoryEventsKept;
}

// How long the thread may sleep before something is due: the next state packet, or the next resend.
uint64_t wait_ms(const FeedbackSender* sender, uint64_t now, uint64_t last_state_ms) {
  // With 150 ms gone since the last state packet the wait is 50 ms; a resend due in 20 ms shortens
  // it to 20. Something already overdue gives 0.
  const uint64_t since_state = now - last_state_ms;
  uint64_t wait = since_state < kFeedbackStateIntervalMs ? kFeedbackStateIntervalMs - since_state : 0;
  if (sender->resend_index < kNoResend) {
    const uint64_t due = sender->last_history_first_send_ms + kResendDelaysMs[sender->resend_index];
    wait = std::min(wait, due > now ? due - now : 0);
  }
  return wait;
}

void* feedback_sender_thread(void* user) {
  auto* sender = static_cast<FeedbackSender*>(user);
  thread_run_start_hook(CoreThreadType::FeedbackSender);
  if (mutex_lock(&sender->mutex) != ErrorCode::Success) return nullptr;
  uint64_t last_state_ms = sender->clock();
  // A state packet fell due in a pass that a button- or touch-only change woke: the next pass
  // sends it, so such changes never stretch the period.
  bool state_overdue = false;

  for (;;) {
    // While packets are queued the thread does not wait, and sends one per pass until the queue is
    // empty.
    if (sender->queue_count == 0) {
      const ErrorCode err =
          cond_timedwait_pred(&sender->cond, &sender->mutex, wait_ms(sender, sender->clock(), last_state_ms),
                              stop_or_changed, sender);
      if (err != ErrorCode::Success && err != ErrorCode::Timeout) break;
    }
    // Stopping takes precedence over queued packets, which are then left unsent.
    if (sender->should_stop) break;

    const uint64_t now = sender->clock();
    const ControllerState snapshot = sender->state_current;
    const bool state_due = now - last_state_ms >= kFeedbackStateIntervalMs;
    bool send_state;
    if (sender->state_changed) {
      sender->state_changed = false;
      send_state = analog_changed(snapshot, sender->state_sent) || state_overdue;
    } else {
      send_state = state_due;
    }
    state_overdue = !send_state && state_due;

    bool send_history = false;
    if (sender->queue_count > 0) {
      // Taking a packet replaces last_history and restarts the resend schedule, so the remaining
      // resends of the previous packet are given up.
      sender->last_history = sender->queue[sender->queue_begin];
      sender->queue_begin = (sender->queue_begin + 1) % kFeedbackHistoryQueueSize;
      sender->queue_count--;
      sender->last_history_first_send_ms = now;
      sender->resend_index = 0;
      send_history = true;
    } else if (sender->last_history.len > 0 && sender->resend_index < kNoResend &&
               now >= sender->last_history_first_send_ms + kResendDelaysMs[sender->resend_index]) {
      sender->resend_index++;
      send_history = true;
    }
    mutex_unlock(&sender->mutex);

    // The sends run without the mutex; last_history is written by this thread alone.
    if (send_state) {
      const FeedbackState state = feedback_state_from_controller(snapshot);
      if (takion_send_feedback_state(sender->takion, sender->state_seq_num, &state) != ErrorCode::Success)
        log_printf(sender->log, kLogError, "FeedbackSender failed to send Feedback State");
      // Advances even when the send failed, so the next state packet carries a new number.
      sender->state_seq_num++;
    }
    if (send_history) {
      const FeedbackHistoryPacket& packet = sender->last_history;
      takion_send_feedback_history(sender->takion, packet.seq_num, packet.count, packet.buf, packet.len);
    }

    if (mutex_lock(&sender->mutex) != ErrorCode::Success) return nullptr;
    if (send_state) {
      sender->state_sent = snapshot;
      // The clock is read again here, so the next 200 ms count from the end of the send and not
      // from the start of the pass.
      last_state_ms = sender->clock();
    }
  }
  mutex_unlock(&sender->mutex);
  return nullptr;
}

}  // namespace

ErrorCode feedback_sender_start(FeedbackSender* sender, Takion* takion) {
  return feedback_sender_start_with_clock(sender, takion, monotonic_ms);
}

ErrorCode feedback_sender_start_with_clock(FeedbackSender* sender, Takion* takion, FeedbackClock clock) {
  sender->takion = takion;
  sender->clock = clock;
  sender->log = takion->log;
  controller_state_set_idle(&sender->state_sent);
  controller_state_set_idle(&sender->state_history);
  controller_state_set_idle(&sender->state_current);
  sender->state_seq_num = 0;
  sender->history_seq_num = 0;
  sender->should_stop = false;
  sender->state_changed = false;
  sender->last_history.len = 0;
  sender->last_history_first_send_ms = 0;
  sender->queue_begin = 0;
  sender->queue_count = 0;
  // Keeps wait_ms from adding a resend deadline before a first packet has been taken from the
  // queue.
  sender->resend_index = kNoResend;

  ErrorCode err = feedback_history_buffer_init(&sender->history_buffer, kFeedbackHistoryEvents);
  if (err != ErrorCode::Success) return err;
  err = mutex_init(&sender->mutex, false);
  if (err != ErrorCode::Success) goto fail_buffer;
  err = cond_init(&sender->cond);
  if (err != ErrorCode::Success) goto fail_mutex;
  // Created last, since the thread starts reading the fields and locking the mutex as soon as it
  // runs.
  err = thread_create(&sender->thread, feedback_sender_thread, sender);
  if (err != ErrorCode::Success) goto fail_cond;
  thread_set_name(&sender->thread, "Core Feedback Sender");
  return ErrorCode::Success;

// The labels fall through, releasing in reverse order what was created before the failing step.
fail_cond:
  cond_fini(&sender->cond);
fail_mutex:
  mutex_fini(&sender->mutex);
fail_buffer:
  feedback_history_buffer_fini(&sender->history_buffer);
  return err;
}

void feedback_sender_stop(FeedbackSender* sender) {
  mutex_lock(&sender->mutex);
  sender->should_stop = true;
  mutex_unlock(&sender->mutex);
  cond_signal(&sender->cond);
  // The join must come before the releases below, because the thread uses the mutex and condition
  // until it returns.
  thread_join(&sender->thread, nullptr);
  cond_fini(&sender->cond);
  mutex_fini(&sender->mutex);
  feedback_history_buffer_fini(&sender->history_buffer);
}

ErrorCode feedback_sender_set_controller_state(FeedbackSender* sender, const ControllerState* state) {
  const ErrorCode err = mutex_lock(&sender->mutex);
  if (err != ErrorCode::Success) return err;
  // A motion change within the tolerance is dropped and state_current is left alone, so slow drift
  // is measured against the last accepted state and gets through once it adds up.
  if (controller_state_equals(&sender->state_current, state)) {
    mutex_unlock(&sender->mutex);
    return ErrorCode::Success;
  }
  sender->state_current = *state;
  feedback_history_push_state_change(&sender->history_buffer, sender->log, &sender->state_history, state,
                                     history_packet_cb, sender);
  sender->state_history = *state;
  sender->state_changed = true;
  mutex_unlock(&sender->mutex);
  cond_signal(&sender->cond);
  return ErrorCode::Success;
}

}  // namespace core
