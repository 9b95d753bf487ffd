// Sending a whole buffer on a connected, non-blocking TCP socket within a time limit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/stop_pipe.h"

namespace core {

// Sends until every byte is out, each send of at most 2^31 - 1 bytes and without SIGPIPE. EINTR
// repeats the send. With a stop pipe, EAGAIN waits for writability within what is left of
// timeout_ms from the call's start: Timeout when nothing is left, the wait's own failure
// (Canceled on a stop) otherwise. A send of 0 bytes, any other send failure, and EAGAIN without
// a stop pipe: Network, with the system's error in *sys_error (0 when there is none) when given.
ErrorCode socket_send_all(int sock, const uint8_t* data, size_t length, StopPipe* stop_pipe,
                          uint64_t timeout_ms, int* sys_error);

}  // namespace core
