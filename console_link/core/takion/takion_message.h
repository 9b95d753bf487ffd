// Message packets (type 0) the client sends: the INIT and COOKIE of the handshake, DATA chunks
// (whole, or continuation fragments without the data-type byte) and DATA_ACKs. Each writes the
// fixed layout with a zero MAC; the sender fills the MAC in afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/takion/takion_packet.h"

namespace core {

// INIT: our tag, a_rwnd 102400, 100 streams each way, the initial TSN; key position 0.
void takion_format_init(uint8_t buf[kTakionInitPacketSize], uint32_t tag_local, uint32_t initial_tsn);

// COOKIE: the console's cookie from its INIT_ACK, unchanged; key position 0.
void takion_format_cookie(uint8_t buf[kTakionCookiePacketSize], uint32_t tag_remote,
                          const uint8_t cookie[kTakionCookieLength]);

// The header of a DATA chunk carrying payload_size bytes (data type 0), or of a continuation
// fragment; the payload goes right behind it. InvalidData (11) when the chunk length would not fit
// its 16-bit field.
ErrorCode takion_format_data_header(uint8_t* buf, bool fragment, uint32_t tag_remote, uint64_t key_pos,
                                    uint8_t chunk_flags, uint32_t tsn, uint16_t channel, size_t payload_size);

// DATA_ACK: everything up to cumulative_tsn arrived; a_rwnd 102400, no gap blocks, no duplicates.
void takion_format_data_ack(uint8_t buf[kTakionDataAckPacketSize], uint32_t tag_remote, uint64_t key_pos,
                            uint32_t cumulative_tsn);

}  // namespace core
