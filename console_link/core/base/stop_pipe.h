// The stop pipe: how one thread cancels another thread's blocking socket wait or connect.
//
// One byte in the pipe means "stop": every wait on the pipe returns Canceled at once until
// stop_pipe_reset drains it. Both ends are non-blocking, so any number of stops before a reset
// never blocks the stopping thread. Waits use poll, so descriptors of any number work.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "console_link/core/base/error_code.h"

namespace core {

struct StopPipe {
  int fds[2];  // read end, write end
};

// Unknown on any failure (nothing left open).
ErrorCode stop_pipe_init(StopPipe* pipe);
void stop_pipe_fini(StopPipe* pipe);

// Writes the stop byte; safe from any thread while another one waits.
void stop_pipe_stop(StopPipe* pipe);

// Drains the pipe; afterwards waits block again. Only the owner's thread reads the pipe.
void stop_pipe_reset(StopPipe* pipe);

// Waits until the socket is readable (or writable when for_writing), the pipe holds a stop, or
// timeout_ms (kWaitForever: no limit) have passed. A stop wins over a ready socket: Canceled;
// socket ready: Success; time ran out: Timeout; a failed poll: Unknown. A socket of -1 waits on
// the pipe alone, a cancellable sleep.
ErrorCode stop_pipe_select_single(StopPipe* pipe, int socket, bool for_writing, uint64_t timeout_ms);

// Connects the non-blocking socket (socket_set_nonblock) to the address, waiting at most
// timeout_ms. Success, Canceled, Timeout, ConnectionRefused, HostDown, HostUnreach, Network
// (connect failed at once for another reason) or Unknown.
ErrorCode stop_pipe_connect(StopPipe* pipe, int socket, const sockaddr* address, socklen_t address_length,
                            uint64_t timeout_ms);

}  // namespace core
