// The MAC of a Takion datagram: the 4-byte GMAC of the whole datagram with the MAC field zeroed
// (message and congestion packets also zero their key position field for it), at the packet's
// 64-bit key position, with the sender's key-stream cipher.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/takion/gkcrypt.h"

namespace core {

// Reports the MAC found in the datagram (received_mac), writes the computed MAC into the MAC field
// and reports it (computed_mac); either output may be null. Without a cipher instance the MAC
// field is left zero. InvalidData (11) for a packet type without MAC fields, BufTooSmall (12) for
// a datagram too short for them, or the GMAC's code.
ErrorCode takion_compute_packet_mac(GKCrypt* gkcrypt, uint8_t* buf, size_t buf_size, uint64_t key_pos,
                                    uint8_t computed_mac[kGKCryptTagSize],
                                    uint8_t received_mac[kGKCryptTagSize]);

// The same for a received datagram: a GMAC key of a newer interval is not made current here; the
// caller confirms it (gkcrypt_gmac_confirm) once the MACs matched.
ErrorCode takion_compute_received_packet_mac(GKCrypt* gkcrypt, uint8_t* buf, size_t buf_size,
                                             uint64_t key_pos, uint8_t computed_mac[kGKCryptTagSize],
                                             uint8_t received_mac[kGKCryptTagSize]);

}  // namespace core
