/*
 * Reads a socket in chunks into the caller's buffer and feeds each new chunk to a scanner that
 * looks for the end of the header. Before a read it waits on the stop pipe or with poll, unless
 * neither a pipe nor a time-out was given. The time-out becomes one absolute deadline at the
 * start, so a peer that sends slowly cannot renew it.
 */
#include "console_link/core/http_recv.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "console_link/core/cond.h"
#include "console_link/core/http_message.h"
#include "console_link/core/monotonic_clock.h"

namespace core {

namespace {

uint64_t nowMs() { return time_now_monotonic_us() / 1000; }

// Time left until `deadline` (kWaitForever: none), or 0 once it has passed.
uint64_t remainingMs(uint64_t deadline) {
  if (deadline == kWaitForever) return kWaitForever;
  const uint64_t now = nowMs();
  return deadline > now ? deadline - now : 0;
}

// Waits for the socket alone (no stop pipe), for a non-blocking socket or a time-out.
ErrorCode pollReadable(int sock, uint64_t timeout_ms) {
  const int timeout = timeout_ms > static_cast<uint64_t>(INT32_MAX) ? -1 : static_cast<int>(timeout_ms);
  pollfd pfd{sock, POLLIN, 0};
  for (;;) {
    const int ready = poll(&pfd, 1, timeout);
    if (ready > 0) return ErrorCode::Success;
    if (ready == 0) return ErrorCode::Timeout;
    if (errno != EINTR) return ErrorCode::Unknown;
  }
}

}  // namespace

ErrorCode http_recv_http_header(int sock, char* buf, size_t buf_size, size_t* header_size,
                                size_t* received_size, StopPipe* stop_pipe, uint64_t timeout_ms) {
  uint64_t deadline = kWaitForever;
  if (timeout_ms != kWaitForever) {
    const uint64_t now = nowMs();
    // A sum that would reach or pass kWaitForever leaves the deadline unlimited instead of
    // wrapping round.
    if (timeout_ms < kWaitForever - now) deadline = now + timeout_ms;
  }
  if (buf_size == 0) return ErrorCode::BufTooSmall;

  HttpHeaderEnd end;
  size_t received = 0;
  // Without a pipe or a deadline recv itself may block, so the extra wait is left out.
  bool wait = stop_pipe != nullptr || deadline != kWaitForever;
  while (received < buf_size) {
    if (wait) {
      const uint64_t left = remainingMs(deadline);
      // A time-out of 0 ends here before anything is read.
      if (left == 0) return ErrorCode::Timeout;
      const ErrorCode err =
          stop_pipe ? stop_pipe_select_single(stop_pipe, sock, false, left) : pollReadable(sock, left);
      if (err != ErrorCode::Success) return err;
    }
    const ssize_t n = recv(sock, buf + received, buf_size - received, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait = true;  // a non-blocking socket: wait for data instead of spinning
        continue;
      }
      return ErrorCode::Network;
    }
    if (n == 0) return ErrorCode::Disconnected;
    size_t consumed = 0;
    // The scanner keeps its state between chunks, so a header end split over two reads is found.
    // With 100 bytes stored and 50 new ones, of which the 20th ends the header, the sizes become
    // 120 and 150.
    const bool done = http_header_end_feed(&end, reinterpret_cast<const uint8_t*>(buf + received),
                                           static_cast<size_t>(n), &consumed);
    if (done) {
      *header_size = received + consumed;
      *received_size = received + static_cast<size_t>(n);
      return ErrorCode::Success;
    }
    received += static_cast<size_t>(n);
  }
  return ErrorCode::BufTooSmall;
}

}  // namespace core
