// What the takion thread does with each datagram after the handshake: verify its MAC with the
// remote cipher, hold AV packets back while that cipher is still missing, drop what the stream
// flags exclude, deliver audio at once and video in packet-index order (a missing packet is
// waited for at most 8 ms), put DATA chunks into TSN order and acknowledge them, and hand the
// console's DATA_ACKs to the send buffer. All of it runs on the takion thread; datagrams are
// malloc'd buffers that travel without copying into the queues and events.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/takion/takion.h"

namespace core {

// Creates the data queue, starting at tag_remote. Memory (4) when it cannot.
ErrorCode takion_receive_init(Takion* takion);

// Releases the queues and the postponed packets with whatever they still hold.
void takion_receive_fini(Takion* takion);

// Dispatches one datagram; takes ownership of the malloc'd buffer.
void takion_handle_packet(Takion* takion, uint8_t* buf, size_t buf_size);

// Checks the datagram's MAC with gkcrypt_remote (Success without one) and commits its key
// position on success. InvalidMac (17) on a mismatch; InvalidData (11) or BufTooSmall (12) when
// the packet has no key position field; the MAC computation's code.
ErrorCode takion_verify_packet_mac(Takion* takion, uint8_t* buf, size_t buf_size);

// Delivers what the AV queue can deliver in order, skipping a gap that has been waited for
// longer than 8 ms.
void takion_flush_av_queue(Takion* takion);

// The receive loop's deadline for a missing video packet: kWaitForever when none is awaited, else
// the milliseconds (rounded up) until 8 ms after the wait began, 0 once that moment has passed.
uint64_t takion_av_reorder_wait_ms(const Takion* takion, uint64_t now_us);

// Once the remote cipher has appeared: checks the MACs of the DATA chunks waiting in the data
// queue and drops those that fail.
void takion_reverify_data_queue(Takion* takion);

// Once the remote cipher has appeared: dispatches the postponed AV packets in arrival order.
void takion_flush_postponed_packets(Takion* takion);

// Hands one event to the owner's callback.
void takion_send_event(Takion* takion, TakionEvent* event);

}  // namespace core
