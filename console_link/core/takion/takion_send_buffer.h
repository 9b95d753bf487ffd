// The retransmission store of a Takion connection: every DATA chunk sent stays here under its TSN,
// already authenticated, until the console acknowledges it. A thread of its own sends each kept
// datagram again, unchanged, every time it has gone unacknowledged for longer than the resend
// interval, and gives up on it after 25 retransmissions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/cond.h"
#include "console_link/core/base/error_code.h"
#include "console_link/core/base/kept_packets.h"
#include "console_link/core/base/log.h"
#include "console_link/core/base/mutex.h"
#include "console_link/core/base/thread.h"

namespace core {

struct Takion;

inline constexpr size_t kTakionSendBufferCapacity = 1024;
inline constexpr uint64_t kTakionSendBufferMaxRetries = 25;
// A packet is sent again once its last transmission lies more than this far back.
inline constexpr uint64_t kTakionSendBufferResendMs = 200;
// How often the thread looks at the held packets while any are held.
inline constexpr uint64_t kTakionSendBufferCheckMs = 100;

using TakionSendBufferPacket = KeptPacket<uint32_t>;

struct TakionSendBuffer {
  const Log* log;  // the connection's
  Takion* takion;  // sends through takion_send_raw; null sends nothing
  // Held packets occupy the first packets_count entries in the order they were pushed.
  TakionSendBufferPacket* packets;
  size_t packets_size;
  size_t packets_count;
  Mutex mutex;  // guards the array, the count and should_stop
  Cond cond;
  bool should_stop;
  Thread thread;
  uint64_t resend_ms;
  uint64_t check_ms;
};

// Allocates the array and starts the thread. Memory (4), or the mutex's, condition's or thread's
// code; nothing is left behind on failure.
ErrorCode takion_send_buffer_init(TakionSendBuffer* buffer, Takion* takion, size_t capacity,
                                  uint64_t resend_ms = kTakionSendBufferResendMs,
                                  uint64_t check_ms = kTakionSendBufferCheckMs);

// Stops and joins the thread, then releases every held datagram.
void takion_send_buffer_fini(TakionSendBuffer* buffer);

// Keeps the malloc'd datagram under seq_num; takes ownership in every case. Overflow (5) when the
// buffer is full, InvalidData (11) when seq_num is already held; the datagram is released then.
ErrorCode takion_send_buffer_push(TakionSendBuffer* buffer, uint32_t seq_num, uint8_t* buf, size_t buf_size);

// Removes every held packet whose TSN is seq_num or before it in 32-bit serial order. With both
// outputs given, lists the removed TSNs in the order they were held; acked_seq_nums needs room for
// the buffer's capacity.
ErrorCode takion_send_buffer_ack(TakionSendBuffer* buffer, uint32_t seq_num, uint32_t* acked_seq_nums,
                                 size_t* acked_count);

}  // namespace core
