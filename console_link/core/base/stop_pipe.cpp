// The stop pipe with poll-based waits.
#include "console_link/core/base/stop_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "console_link/core/base/cond.h"
#include "console_link/core/base/monotonic_clock.h"

namespace core {
namespace {

// Milliseconds left until deadline_us, clamped to what poll takes; -1 without a deadline.
int poll_timeout(bool limited, uint64_t deadline_us) {
  if (!limited) return -1;
  const uint64_t now = time_now_monotonic_us();
  if (now >= deadline_us) return 0;
  const uint64_t left_ms = (deadline_us - now + 999) / 1000;
  return left_ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left_ms);
}

}  // namespace

ErrorCode stop_pipe_init(StopPipe* pipe) {
  if (pipe2(pipe->fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    pipe->fds[0] = pipe->fds[1] = -1;
    return ErrorCode::Unknown;
  }
  return ErrorCode::Success;
}

void stop_pipe_fini(StopPipe* pipe) {
  for (int& fd : pipe->fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void stop_pipe_stop(StopPipe* pipe) {
  const uint8_t stop = 0;
  // A full pipe (EAGAIN) already says "stop".
  while (write(pipe->fds[1], &stop, 1) < 0 && errno == EINTR) {
  }
}

void stop_pipe_reset(StopPipe* pipe) {
  uint8_t drain[64];
  for (;;) {
    const ssize_t got = read(pipe->fds[0], drain, sizeof drain);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    return;  // empty (EAGAIN) or failed
  }
}

ErrorCode stop_pipe_select_single(StopPipe* pipe, int socket, bool for_writing, uint64_t timeout_ms) {
  // Time-outs too long to add to the clock count as no limit.
  const uint64_t start_us = time_now_monotonic_us();
  const bool limited = timeout_ms != kWaitForever && timeout_ms <= (UINT64_MAX - start_us) / 1000;
  const uint64_t deadline_us = limited ? start_us + timeout_ms * 1000 : 0;

  pollfd fds[2] = {
      {pipe->fds[0], POLLIN, 0},
      {socket, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0},
  };
  const nfds_t count = socket >= 0 ? 2 : 1;
  for (;;) {
    const int ready = poll(fds, count, poll_timeout(limited, deadline_us));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ErrorCode::Unknown;
    }
    if (fds[0].revents != 0) return ErrorCode::Canceled;
    if (count == 2 && fds[1].revents != 0) {
      // Errors and hang-ups count as ready, as select reports them: the caller's next call sees them.
      return (fds[1].revents & POLLNVAL) != 0 ? ErrorCode::Unknown : ErrorCode::Success;
    }
    // poll may wake a little early on a clamped or rounded time-out; wait out the rest.
    if (poll_timeout(limited, deadline_us) == 0) return ErrorCode::Timeout;
  }
}

ErrorCode stop_pipe_connect(StopPipe* pipe, int socket, const sockaddr* address, socklen_t address_length,
                            uint64_t timeout_ms) {
  if (connect(socket, address, address_length) == 0) return ErrorCode::Success;
  // An interrupted connect goes on in the background, like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) {
    return errno == ECONNREFUSED ? ErrorCode::ConnectionRefused : ErrorCode::Network;
  }

  const ErrorCode waited = stop_pipe_select_single(pipe, socket, true, timeout_ms);
  if (waited != ErrorCode::Success) return waited;

  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0) return ErrorCode::Success;
  if (errno != ENOTCONN) return ErrorCode::Unknown;

  int pending = 0;
  socklen_t pending_length = sizeof pending;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &pending_length) != 0) return ErrorCode::Unknown;
  switch (pending) {
    case ETIMEDOUT:
      return ErrorCode::Timeout;
    case ECONNREFUSED:
      return ErrorCode::ConnectionRefused;
    case EHOSTDOWN:
      return ErrorCode::HostDown;
    case EHOSTUNREACH:
      return ErrorCode::HostUnreach;
    default:
      return ErrorCode::Unknown;
  }
}

}  // namespace core
