// The send buffer: held packets, acknowledgement and the retransmission thread.
#include "console_link/core/takion/takion_send_buffer.h"

#include <cstdlib>
#include <cstring>

#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/base/thread_start_hook.h"
#include "console_link/core/takion/takion.h"
#include "console_link/core/takion/takion_send.h"

namespace core {
namespace {

// Push stamps packets and the thread ages them with this same clock, so the two values can be
// compared. The division truncates: 1999 us reads as 1 ms.
uint64_t now_ms() { return time_now_monotonic_us() / 1000; }

// Ends the untimed wait of an empty store; the wait evaluates it under the buffer's mutex, which
// guards both fields.
bool held_or_stopped(void* user) {
  auto* buffer = static_cast<TakionSendBuffer*>(user);
  return buffer->should_stop || buffer->packets_count > 0;
}

bool stopped(void* user) { return static_cast<TakionSendBuffer*>(user)->should_stop; }

// Holds the mutex for its whole life except while waiting and while giving up on a packet, so
// pushes and acknowledgements get in between walks.
void* takion_send_buffer_thread(void* arg) {
  thread_run_start_hook(CoreThreadType::TakionSendBuffer);
  auto* buffer = static_cast<TakionSendBuffer*>(arg);
  if (mutex_lock(&buffer->mutex) != ErrorCode::Success) return nullptr;
  while (true) {
    // With nothing held there is no deadline to watch, so the thread sleeps until a push or a
    // stop. Otherwise only a stop satisfies the predicate, and a walk starts each time check_ms
    // runs out.
    ErrorCode err =
        buffer->packets_count == 0
            ? cond_wait_pred(&buffer->cond, &buffer->mutex, held_or_stopped, buffer)
            : cond_timedwait_pred(&buffer->cond, &buffer->mutex, buffer->check_ms, stopped, buffer);
    // Timeout is the normal result of the timed wait and leads to the next walk; other errors end
    // the thread.
    if (err != ErrorCode::Success && err != ErrorCode::Timeout) break;
    if (buffer->should_stop) break;

    // Read once, so the whole walk measures against one moment. With resend_ms 200, a packet last
    // sent at 1000 is left alone at 1200 and sent again at 1201.
    const uint64_t now = now_ms();
    for (size_t i = 0; i < buffer->packets_count; i++) {
      TakionSendBufferPacket* packet = &buffer->packets[i];
      // Packets pushed while the walk gave the mutex up are newer than now.
      if (now < packet->last_send_ms || now - packet->last_send_ms <= buffer->resend_ms) continue;
      if (packet->tries < kTakionSendBufferMaxRetries) {
        log_printf(
            buffer->log, kLogInfo, "Takion Send Buffer re-sending packet with seqnum %#llx, tries: %llu",
            static_cast<unsigned long long>(packet->seq_num), static_cast<unsigned long long>(packet->tries));
        packet->last_send_ms = now;
        // The result is ignored: a refused send still counts as a try, and the packet gets its
        // next chance after another resend interval.
        if (buffer->takion != nullptr) takion_send_raw(buffer->takion, packet->buf, packet->buf_size);
        packet->tries++;
        continue;
      }
      log_printf(
          buffer->log, kLogInfo, "Hit max retries of %d tries... giving up on packet with seqnum %#llx",
          static_cast<int>(kTakionSendBufferMaxRetries), static_cast<unsigned long long>(packet->seq_num));
      // Copied out first, because the entry may move or vanish once the mutex is released. The
      // release is needed since takion_send_buffer_ack takes the same mutex.
      const uint32_t seq_num = packet->seq_num;
      mutex_unlock(&buffer->mutex);
      // Removal is cumulative: held packets with an earlier TSN go together with this one.
      takion_send_buffer_ack(buffer, seq_num, nullptr, nullptr);
      mutex_lock(&buffer->mutex);
      // The packets behind the removed ones moved up: step back one before the loop advances.
      if (i > 0) i--;
    }
  }
  mutex_unlock(&buffer->mutex);
  return nullptr;
}

}  // namespace

ErrorCode takion_send_buffer_init(TakionSendBuffer* buffer, Takion* takion, size_t capacity,
                                  uint64_t resend_ms, uint64_t check_ms) {
  // The fields are filled in before thread_create, because the new thread reads them as soon as it
  // runs.
  buffer->takion = takion;
  buffer->log = takion != nullptr ? takion->log : nullptr;
  buffer->packets_size = capacity;
  buffer->packets_count = 0;
  buffer->should_stop = false;
  buffer->resend_ms = resend_ms;
  buffer->check_ms = check_ms;
  // A capacity of 0 still allocates one entry, since calloc may return null for zero elements and
  // that would be reported as Memory.
  buffer->packets =
      static_cast<TakionSendBufferPacket*>(calloc(capacity > 0 ? capacity : 1, sizeof(*buffer->packets)));
  if (buffer->packets == nullptr) return ErrorCode::Memory;
  ErrorCode err = mutex_init(&buffer->mutex, false);
  if (err == ErrorCode::Success) {
    err = cond_init(&buffer->cond);
    if (err == ErrorCode::Success) {
      err = thread_create(&buffer->thread, takion_send_buffer_thread, buffer);
      if (err == ErrorCode::Success) {
        thread_set_name(&buffer->thread, "Core Takion Send Buffer");
        return ErrorCode::Success;
      }
      // Each failure undoes just the steps that succeeded before it, in reverse order.
      cond_fini(&buffer->cond);
    }
    mutex_fini(&buffer->mutex);
  }
  free(buffer->packets);
  buffer->packets = nullptr;
  return err;
}

// Requires a successful init, and no push or acknowledgement may run at the same time or later,
// because the array and the mutex are released here.
void takion_send_buffer_fini(TakionSendBuffer* buffer) {
  mutex_lock(&buffer->mutex);
  // Set under the mutex, so the thread cannot miss it between testing its predicate and going to
  // sleep.
  buffer->should_stop = true;
  mutex_unlock(&buffer->mutex);
  cond_signal(&buffer->cond);
  thread_join(&buffer->thread, nullptr);
  // Needs no lock: the thread, the other user of the array, has been joined.
  kept_packets_free(buffer->packets, &buffer->packets_count);
  cond_fini(&buffer->cond);
  mutex_fini(&buffer->mutex);
  free(buffer->packets);
  buffer->packets = nullptr;
}

ErrorCode takion_send_buffer_push(TakionSendBuffer* buffer, uint32_t seq_num, uint8_t* buf, size_t buf_size) {
  ErrorCode err = mutex_lock(&buffer->mutex);
  if (err != ErrorCode::Success) {
    // Ownership passed to this function with the call, so the datagram is released here even
    // though it was never stored.
    free(buf);
    return err;
  }
  err = kept_packets_push(buffer->packets, buffer->packets_size, &buffer->packets_count, seq_num, buf,
                          buf_size, now_ms(), buffer->log, "Takion");
  // A count of 1 after a successful push means the store was empty before, the one case in which
  // the thread sleeps without a deadline.
  const bool was_empty = err == ErrorCode::Success && buffer->packets_count == 1;
  mutex_unlock(&buffer->mutex);
  // The thread waits without a time-out while nothing is held.
  if (was_empty) cond_signal(&buffer->cond);
  return err;
}

ErrorCode takion_send_buffer_ack(TakionSendBuffer* buffer, uint32_t seq_num, uint32_t* acked_seq_nums,
                                 size_t* acked_count) {
  const ErrorCode err = mutex_lock(&buffer->mutex);
  if (err != ErrorCode::Success) return err;
  // The thread is not signalled even if this empties the store; it finds a count of 0 on its next
  // round and then waits without a time-out.
  kept_packets_ack(buffer->packets, &buffer->packets_count, seq_num, acked_seq_nums, acked_count, buffer->log,
                   "Takion");
  mutex_unlock(&buffer->mutex);
  return ErrorCode::Success;
}

}  // namespace core
