// The reliable-UDP send buffer: kept Ctrl Messages, acknowledgement and the resend thread.
#include "console_link/core/internet/rudp_send_buffer.h"

#include <cstdio>
#include <cstdlib>

#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/base/thread_start_hook.h"
#include "console_link/core/internet/rudp.h"

namespace core {
namespace {

uint64_t monotonic_ms() { return time_now_monotonic_us() / 1000; }

// The name of the stored datagram's type (bytes 6-7) for the resend log line.
const char* type_name(const RudpSendBufferPacket& packet, char (&scratch)[29]) {
  const uint16_t type =
      packet.buf_size >= kRudpHeaderSize ? static_cast<uint16_t>(packet.buf[6] << 8 | packet.buf[7]) : 0;
  if (const char* name = rudp_packet_type_name(type)) return name;
  snprintf(scratch, sizeof scratch, "Undefined packet type 0x%04x", type);
  return scratch;
}

bool rudp_send_buffer_check_stop(void* user) { return static_cast<RudpSendBuffer*>(user)->should_stop; }

bool rudp_send_buffer_check_wake(void* user) {
  auto* buffer = static_cast<RudpSendBuffer*>(user);
  return buffer->should_stop || buffer->count > 0;
}

// One pass over the kept packets at `now`, with the mutex held: resends what is due and gives up
// on what has had its 25 resends. After a give-up (which releases the mutex, so other threads may
// have acknowledged or stored packets meanwhile) the pass starts again at the first entry; packets
// resent in this pass are not due again.
void resend_due(RudpSendBuffer* buffer, uint64_t now) {
  for (size_t i = 0; i < buffer->count; i++) {
    RudpSendBufferPacket* packet = &buffer->packets[i];
    // A packet stored while the mutex was given up may be newer than now.
    if (now < packet->last_send_ms || now - packet->last_send_ms < kRudpSendBufferResendMs) continue;
    if (packet->tries >= kRudpSendBufferMaxTries) {
      const uint16_t seq_num = packet->seq_num;
      log_printf(buffer->log, kLogInfo, "Hit max retries of %d tries giving up on packet with seqnum %#lx",
                 static_cast<int>(kRudpSendBufferMaxTries), static_cast<unsigned long>(seq_num));
      mutex_unlock(&buffer->mutex);
      rudp_send_buffer_ack(buffer, seq_num, nullptr, nullptr);
      mutex_lock(&buffer->mutex);
      i = static_cast<size_t>(-1);  // the loop's increment makes it 0
      continue;
    }
    char scratch[29];
    log_printf(buffer->log, kLogInfo,
               "rudp Send Buffer re-sending packet with seqnum %#lx and type %s, tries: %llu",
               static_cast<unsigned long>(packet->seq_num), type_name(*packet, scratch),
               static_cast<unsigned long long>(packet->tries));
    packet->last_send_ms = now;
    rudp_send_raw(buffer->rudp, packet->buf, packet->buf_size);
    packet->tries++;
  }
}

void* rudp_send_buffer_thread_func(void* arg) {
  thread_run_start_hook(CoreThreadType::RudpSendBuffer);
  auto* buffer = static_cast<RudpSendBuffer*>(arg);
  if (mutex_lock(&buffer->mutex) != ErrorCode::Success) return nullptr;
  for (;;) {
    const ErrorCode err =
        buffer->count > 0
            ? cond_timedwait_pred(&buffer->cond, &buffer->mutex, buffer->check_ms,
                                  rudp_send_buffer_check_stop, buffer)
            : cond_wait_pred(&buffer->cond, &buffer->mutex, rudp_send_buffer_check_wake, buffer);
    if (err != ErrorCode::Success && err != ErrorCode::Timeout) break;
    if (buffer->should_stop) break;
    if (buffer->rudp == nullptr) continue;
    resend_due(buffer, buffer->clock_ms());
  }
  mutex_unlock(&buffer->mutex);
  return nullptr;
}

}  // namespace

ErrorCode rudp_send_buffer_init(RudpSendBuffer* buffer, Rudp* rudp, const Log* log, size_t size,
                                RudpClockMs clock_ms, uint64_t check_ms) {
  ErrorCode err = mutex_init(&buffer->mutex, false);
  if (err != ErrorCode::Success) return err;
  mutex_lock(&buffer->mutex);
  buffer->log = log;
  buffer->rudp = rudp;
  buffer->clock_ms = clock_ms != nullptr ? clock_ms : monotonic_ms;
  buffer->check_ms = check_ms;
  buffer->packets = static_cast<RudpSendBufferPacket*>(calloc(size > 0 ? size : 1, sizeof *buffer->packets));
  if (buffer->packets == nullptr) {
    mutex_unlock(&buffer->mutex);
    mutex_fini(&buffer->mutex);
    return ErrorCode::Memory;
  }
  buffer->size = size;
  buffer->count = 0;
  buffer->should_stop = false;
  mutex_unlock(&buffer->mutex);

  err = cond_init(&buffer->cond);
  if (err == ErrorCode::Success) {
    err = thread_create(&buffer->thread, rudp_send_buffer_thread_func, buffer);
    if (err == ErrorCode::Success) {
      thread_set_name(&buffer->thread, "Core Rudp Send Buffer");
      return ErrorCode::Success;
    }
    cond_fini(&buffer->cond);
  }
  free(buffer->packets);
  buffer->packets = nullptr;
  mutex_fini(&buffer->mutex);
  return err;
}

void rudp_send_buffer_fini(RudpSendBuffer* buffer) {
  mutex_lock(&buffer->mutex);
  buffer->should_stop = true;
  mutex_unlock(&buffer->mutex);
  cond_signal(&buffer->cond);
  thread_join(&buffer->thread, nullptr);
  kept_packets_free(buffer->packets, &buffer->count);
  cond_fini(&buffer->cond);
  mutex_fini(&buffer->mutex);
  free(buffer->packets);
  buffer->packets = nullptr;
}

ErrorCode rudp_send_buffer_push(RudpSendBuffer* buffer, uint16_t seq_num, uint8_t* buf, size_t buf_size) {
  ErrorCode err = mutex_lock(&buffer->mutex);
  if (err != ErrorCode::Success) {
    free(buf);
    return err;
  }
  err = kept_packets_push(buffer->packets, buffer->size, &buffer->count, seq_num, buf, buf_size,
                          buffer->clock_ms(), buffer->log, "Rudp");
  // The thread sleeps without a time-out while the buffer is empty.
  if (err == ErrorCode::Success && buffer->count == 1) cond_signal(&buffer->cond);
  mutex_unlock(&buffer->mutex);
  return err;
}

ErrorCode rudp_send_buffer_ack(RudpSendBuffer* buffer, uint16_t seq_num, uint16_t* acked_seq_nums,
                               size_t* acked_count) {
  const ErrorCode err = mutex_lock(&buffer->mutex);
  if (err != ErrorCode::Success) return err;
  kept_packets_ack(buffer->packets, &buffer->count, seq_num, acked_seq_nums, acked_count, buffer->log,
                   "Rudp");
  mutex_unlock(&buffer->mutex);
  return ErrorCode::Success;
}

}  // namespace core
