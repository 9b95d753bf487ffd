// The retransmission store of the reliable-UDP transport: every Ctrl Message the transport sends
// is kept here after its first send, under the number the console's acknowledgement will carry.
// A thread of its own sends each kept datagram again once it has waited longer than 400 ms, gives
// up on it after 25 resends, and acknowledgements (cumulative, 16-bit serial order) remove them.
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

struct Rudp;

inline constexpr size_t kRudpSendBufferCapacity = 16;
inline constexpr uint64_t kRudpSendBufferMaxTries = 25;
// A packet is due again when at least this many milliseconds have passed since its last send.
inline constexpr uint64_t kRudpSendBufferResendMs = 401;
// How long the thread sleeps between scans while anything is kept.
inline constexpr uint64_t kRudpSendBufferCheckMs = 200;

// Monotonic milliseconds; tests hand in a clock of their own.
using RudpClockMs = uint64_t (*)();

// Sequence number: the message counter + 1, the value the console acknowledges.
using RudpSendBufferPacket = KeptPacket<uint16_t>;

struct RudpSendBuffer {
  const Log* log;
  Rudp* rudp;  // the thread resends through rudp_send_raw; null resends nothing
  // Kept packets occupy the first count entries, in the order they were stored.
  RudpSendBufferPacket* packets;
  size_t size;
  size_t count;
  Mutex mutex;  // guards every field
  Cond cond;    // the thread's wake-up
  bool should_stop;
  Thread thread;
  RudpClockMs clock_ms;
  uint64_t check_ms;
};

// Starts the thread ("Core Rudp Send Buffer"). Memory, or the mutex's, condition's or thread's
// failure; nothing is left behind then. A null clock is the core's monotonic clock.
ErrorCode rudp_send_buffer_init(RudpSendBuffer* buffer, Rudp* rudp, const Log* log, size_t size,
                                RudpClockMs clock_ms = nullptr, uint64_t check_ms = kRudpSendBufferCheckMs);

// Stops and joins the thread, then frees every kept datagram.
void rudp_send_buffer_fini(RudpSendBuffer* buffer);

// Keeps a datagram that has just been sent once; it belongs to the buffer from the call on in
// every case. Overflow (5) when the buffer is full, InvalidData (11) when seq_num is already kept:
// the datagram is freed then.
ErrorCode rudp_send_buffer_push(RudpSendBuffer* buffer, uint16_t seq_num, uint8_t* buf, size_t buf_size);

// Removes every kept packet at or before seq_num in 16-bit serial order (numbers exactly 0x8000
// apart are neither). The list, when given, needs room for the buffer's size; the count, when
// given, is set to the number removed.
ErrorCode rudp_send_buffer_ack(RudpSendBuffer* buffer, uint16_t seq_num, uint16_t* acked_seq_nums,
                               size_t* acked_count);

}  // namespace core
