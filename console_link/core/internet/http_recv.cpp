/*
 * Reads an HTTP header block over one of two transports into a caller's buffer and reports where
 * the header ends and how much was received. The socket path loops: it waits within one overall
 * deadline, receives a piece and feeds it to an incremental header-end scanner. The reliable-UDP
 * path makes a single request and reply exchange, copies the reply's text and scans it once. Both
 * share that scanner and write the header size only on success, so body bytes that arrived early
 * remain usable behind the header.
 */
#include "console_link/core/internet/http_recv.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "console_link/core/base/cond.h"
#include "console_link/core/base/http_message.h"
#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/internet/rudp.h"

namespace core {

namespace {

uint64_t nowMs() { return time_now_monotonic_us() / 1000; }

// Time left until `deadline` (kWaitForever: none), or 0 once it has passed.
uint64_t remainingMs(uint64_t deadline) {
  // An unlimited deadline must stay unlimited; subtracting the clock from it would turn it into a
  // finite wait.
  if (deadline == kWaitForever) return kWaitForever;
  const uint64_t now = nowMs();
  return deadline > now ? deadline - now : 0;
}

// Waits for the socket alone (no stop pipe), for a non-blocking socket or a time-out.
ErrorCode pollReadable(int sock, uint64_t timeout_ms) {
  // poll takes an int of milliseconds and reads -1 as no limit, so a wait too long for an int
  // becomes an unlimited one.
  const int timeout = timeout_ms > static_cast<uint64_t>(INT32_MAX) ? -1 : static_cast<int>(timeout_ms);
  pollfd pfd{sock, POLLIN, 0};
  for (;;) {
    const int ready = poll(&pfd, 1, timeout);
    // poll also reports hang-ups and errors as ready; the recv that follows tells them apart from
    // data.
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
    // When the sum would reach or pass kWaitForever the deadline stays unlimited instead of
    // wrapping to a time already past.
    if (timeout_ms < kWaitForever - now) deadline = now + timeout_ms;
  }
  if (buf_size == 0) return ErrorCode::BufTooSmall;

  HttpHeaderEnd end;
  size_t received = 0;
  // With neither a stop pipe nor a time-out the first recv is made directly, and a blocking socket
  // does the waiting itself.
  bool wait = stop_pipe != nullptr || deadline != kWaitForever;
  while (received < buf_size) {
    if (wait) {
      const uint64_t left = remainingMs(deadline);
      // A time-out of 0 ends here on the first pass, before anything is received.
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
    // The scanner keeps its state between pieces, so a CR LF CR LF split over two receives is
    // still found. With pieces of 10 and 8 bytes and the end at the second's fifth byte, the
    // header size is 15 and the received size 18.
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

ErrorCode http_recv_http_header_rudp(Rudp* rudp, const Log* log, uint16_t* counter, const uint8_t* request,
                                     size_t request_size, char* buf, size_t buf_size, size_t* header_size,
                                     size_t* received_size) {
  *received_size = 0;
  RudpMessage reply;
  ErrorCode err =
      rudp_send_recv(rudp, &reply, request, request_size, *counter, RudpPacketType::SessionMessage,
                     RudpPacketType::CtrlMessage, 2, kRudpHandshakeTries);
  if (err != ErrorCode::Success) {
    log_printf(log, kLogError, "Didn't receive http session message response");
    return err;
  }
  // The exchange was asked for at least 2 data bytes, so this cannot wrap below zero.
  const size_t text_size = reply.data_size - 2;
  if (text_size > buf_size) {
    log_printf(log, kLogError, "Http session message response of %zu bytes doesn't fit in %zu", text_size,
               buf_size);
    rudp_message_free(&reply);
    return ErrorCode::BufTooSmall;
  }
  if (text_size > 0) std::memcpy(buf, reply.data + 2, text_size);
  *counter = reply.remote_counter;
  rudp_message_free(&reply);

  // The caller's counter has already been moved on by now, as it has for a text without a complete
  // header.
  if (text_size == 0) return ErrorCode::Disconnected;
  *received_size = text_size;
  HttpHeaderEnd end;
  size_t consumed = 0;
  if (http_header_end_feed(&end, reinterpret_cast<const uint8_t*>(buf), text_size, &consumed)) {
    *header_size = consumed;
    return ErrorCode::Success;
  }
  log_printf(log, kLogError, "Http session message response has no complete header");
  return ErrorCode::InvalidResponse;
}

}  // namespace core
