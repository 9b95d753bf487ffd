// Receiving one HTTP header block from a connected TCP socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/error_code.h"
#include "console_link/core/stop_pipe.h"

namespace core {

// Receives into `buf` until CR LF CR LF has arrived. On success `*header_size` counts the bytes up
// to and including the final LF and `*received_size` every byte read, so body bytes that came
// with the header stay behind it in the buffer. Every wait ends at the time-out (Timeout;
// kWaitForever waits without limit); with a stop pipe it can also be cancelled (Canceled).
// Disconnected when the peer closes first, BufTooSmall when the buffer fills without a header end,
// Network on a failed receive.
ErrorCode http_recv_http_header(int sock, char* buf, size_t buf_size, size_t* header_size,
                                size_t* received_size, StopPipe* stop_pipe, uint64_t timeout_ms);

}  // namespace core
