// Receiving one HTTP header block: from a connected TCP socket, or as the answer to a request
// sent over the reliable-UDP transport.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"
#include "console_link/core/base/stop_pipe.h"

namespace core {

// Receives into `buf` until CR LF CR LF has arrived. On success `*header_size` counts the bytes up
// to and including the final LF and `*received_size` every byte read, so body bytes that came
// with the header stay behind it in the buffer. Every wait ends at the time-out (Timeout;
// kWaitForever waits without limit); with a stop pipe it can also be cancelled (Canceled).
// Disconnected when the peer closes first, BufTooSmall when the buffer fills without a header end,
// Network on a failed receive.
ErrorCode http_recv_http_header(int sock, char* buf, size_t buf_size, size_t* header_size,
                                size_t* received_size, StopPipe* stop_pipe, uint64_t timeout_ms);

struct Rudp;

// Sends the request as a Session Message with *counter and waits (3 tries) for the Ctrl Message
// answer; its text after the 2-byte counter is copied into `buf` and its counter stored in
// *counter. *header_size ends after the header's final LF, *received_size counts the whole text.
// The exchange's failure, BufTooSmall when the text does not fit, Disconnected for an empty text,
// InvalidResponse when the text has no complete header.
ErrorCode http_recv_http_header_rudp(Rudp* rudp, const Log* log, uint16_t* counter, const uint8_t* request,
                                     size_t request_size, char* buf, size_t buf_size, size_t* header_size,
                                     size_t* received_size);

}  // namespace core
