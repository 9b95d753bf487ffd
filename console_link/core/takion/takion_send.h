// Everything that leaves a Takion connection after the handshake: DATA chunks (whole or as
// continuation fragments), congestion reports, controller feedback, raw datagrams and the
// send buffer's retransmissions. Each authenticated packet reserves its key position from the
// local cipher's counter before it is built; DATA chunks also take the next TSN and are kept in
// the send buffer until acknowledged. Safe to call from any thread while the connection runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/takion/gkcrypt.h"
#include "console_link/core/takion/takion.h"
#include "console_link/core/takion/takion_packet.h"

namespace core {

// One send of the datagram as it is. Network (6) when the system refuses it.
ErrorCode takion_send_raw(Takion* takion, const uint8_t* buf, size_t buf_size);

// Fills in the MAC with gkcrypt_local at key_pos (a zero MAC without one) and sends.
ErrorCode takion_send_with_mac(Takion* takion, uint8_t* buf, size_t buf_size, uint64_t key_pos);

// Takes the key position for a packet that consumes `consumed` positions: the current position of
// the local counter, which then advances; 0 and no advance without gkcrypt_local. Overflow (5)
// when the counter would pass the largest 64-bit value. *gkcrypt gets the instance the position
// belongs to (may be null), so the MAC is made with the same one.
ErrorCode takion_reserve_key_pos(Takion* takion, uint64_t consumed, uint64_t* key_pos, GKCrypt** gkcrypt);

// One DATA chunk with data type 0 (chunk flags 1: the message is complete with it), or a
// continuation fragment without the data-type byte. Success with the TSN in *seq_num (may be
// null) once the datagram went out and is kept for retransmission. When the system refuses the
// send while the connection runs, the datagram is still kept under its TSN (the retransmission
// delivers it) and Network (6) is returned. Disconnected (10) when the connection is not in its
// connected state: the datagram is not kept. InvalidData (11) for a payload too long for one
// chunk, Memory (4), Overflow (5), or the MAC's code.
ErrorCode takion_send_data(Takion* takion, uint8_t chunk_flags, uint16_t channel, const uint8_t* buf,
                           size_t buf_size, uint32_t* seq_num);
ErrorCode takion_send_data_fragment(Takion* takion, uint8_t chunk_flags, uint16_t channel, const uint8_t* buf,
                                    size_t buf_size, uint32_t* seq_num);

// A congestion report (has the congestion control's send signature).
ErrorCode takion_send_congestion(Takion* takion, const TakionCongestionPacket* packet);

// count events of feedback history, formatted in buf.
ErrorCode takion_send_feedback_history(Takion* takion, uint16_t seq_num, uint8_t count, const uint8_t* buf,
                                       size_t buf_size);

// Encrypts the payload from byte 12 at the packet's key position plus 16, fills in key position
// and MAC and sends; a failed send is logged, not reported. Uninitialized (18) without
// gkcrypt_local (nothing is sent), or the cipher's code.
ErrorCode takion_send_feedback_packet(Takion* takion, uint8_t* buf, size_t buf_size);

}  // namespace core
