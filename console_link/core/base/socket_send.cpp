/*
 * Feeds a buffer to send piece by piece and goes to the stop pipe's wait when the socket has no
 * room. The count of accepted bytes decides where the next piece starts. The time limit runs on
 * the monotonic clock, but is looked at only after a send that would have blocked, so a send that
 * keeps making progress is not cut off.
 */
#include "console_link/core/base/socket_send.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "console_link/core/base/monotonic_clock.h"

namespace core {

ErrorCode socket_send_all(int sock, const uint8_t* data, size_t length, StopPipe* stop_pipe,
                          uint64_t timeout_ms, int* sys_error) {
  int ignored = 0;
  int* error_out = sys_error != nullptr ? sys_error : &ignored;
  *error_out = 0;
  const uint64_t start_ms = time_now_monotonic_us() / 1000;
  size_t sent = 0;
  while (sent < length) {
    const size_t chunk =
        length - sent < static_cast<size_t>(INT_MAX) ? length - sent : static_cast<size_t>(INT_MAX);
    const ssize_t n = send(sock, data + sent, chunk, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return ErrorCode::Network;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || stop_pipe == nullptr) {
      *error_out = errno;
      return ErrorCode::Network;
    }
    const uint64_t elapsed = time_now_monotonic_us() / 1000 - start_ms;
    if (elapsed >= timeout_ms) return ErrorCode::Timeout;
    // With a limit of 5000 ms and 1200 ms gone, this wait may last 3800 ms; repeated waits thus
    // share one limit.
    const ErrorCode waited = stop_pipe_select_single(stop_pipe, sock, true, timeout_ms - elapsed);
    if (waited != ErrorCode::Success) return waited;
  }
  return ErrorCode::Success;
}

}  // namespace core
