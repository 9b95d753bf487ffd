// Takion connection set-up, socket options, draining a handed-over socket, receiving and closing.
#include "console_link/core/takion/takion.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/base/random_bytes.h"
#include "console_link/core/takion/takion_packet.h"
#include "console_link/core/takion/takion_thread.h"

namespace core {
namespace {

// Brings up a Takion connection, reads its datagrams and tears it down. takion_connect fills the
// record, then creates the mutexes, the stop pipe and the socket, and starts the thread last, so
// that the thread finds everything ready. takion_recv waits on the socket and the stop pipe
// together, which lets takion_close end a blocked wait before it joins the thread. Resources are
// released only after that join, or directly in takion_connect when set-up fails.
constexpr int kRecvBufferSizes[] = {7340032, 6291456, 4194304, 2097152, 1048576, 102400};
constexpr int kSendBufferSizes[] = {2097152, 1048576, 524288};
// DSCP class AF41, interactive video.
constexpr int kIpTos = 0x88;
constexpr uint64_t kDrainWaitMs = 200;
constexpr uint64_t kDrainLimitMs = 1000;

// These three adapters give the parsers the common TakionAvParser signature; versions 9 and 12
// share one parser and differ in its flag.
ErrorCode parse_av_header_v7(TakionAvPacket* packet, KeyState* key_state, const uint8_t* buf,
                             size_t buf_size) {
  return takion_parse_av_header_v7(packet, key_state, buf, buf_size);
}
ErrorCode parse_av_header_v9(TakionAvPacket* packet, KeyState* key_state, const uint8_t* buf,
                             size_t buf_size) {
  return takion_parse_av_header(false, packet, key_state, buf, buf_size);
}
ErrorCode parse_av_header_v12(TakionAvPacket* packet, KeyState* key_state, const uint8_t* buf,
                              size_t buf_size) {
  return takion_parse_av_header(true, packet, key_state, buf, buf_size);
}

// Reads and discards what waits on a handed-over socket: until 200 ms pass quietly, or for at
// most a second of stray datagrams.
ErrorCode drain_socket(Takion* takion) {
  const uint64_t start_ms = time_now_monotonic_us() / 1000;
  uint8_t buf[kTakionRecvBufferSize];
  // The limit is tested before each wait, so a wait begun just under 1000 ms can still run its own
  // 200 ms.
  while (time_now_monotonic_us() / 1000 - start_ms < kDrainLimitMs) {
    ErrorCode err = stop_pipe_select_single(&takion->stop_pipe, takion->sock, false, kDrainWaitMs);
    // A timeout means the socket has gone quiet, which is the successful end here. Other failures,
    // a stop request among them, abort the set-up.
    if (err == ErrorCode::Timeout) return ErrorCode::Success;
    if (err != ErrorCode::Success) return err;
    // Only a negative result fails. An empty datagram returns 0 and is discarded like the others,
    // whereas takion_recv treats 0 as an error.
    if (recv(takion->sock, buf, sizeof(buf), 0) < 0) return ErrorCode::Network;
  }
  return ErrorCode::Success;
}

// The option ladder; Network (6) when no receive buffer size is accepted or the don't-fragment
// setting fails.
ErrorCode set_socket_options(Takion* takion, bool ip_dontfrag) {
  const int sock = takion->sock;
  int rcvbuf_asked = 0;
  // Sizes run from largest to smallest and the first one accepted wins.
  for (int size : kRecvBufferSizes) {
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) == 0) {
      rcvbuf_asked = size;
      break;
    }
  }
  // Saved at once because the following setsockopt calls can overwrite errno. It has meaning only
  // when rcvbuf_asked stayed 0.
  const int rcvbuf_errno = errno;
  // Best effort: if no size is accepted, the socket keeps its default send buffer and set-up goes
  // on.
  for (int size : kSendBufferSizes) {
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) == 0) break;
  }
  // Broken pipes are turned off per send (MSG_NOSIGNAL); there is no network service type here.
  const int tos = kIpTos;
  // The DSCP value sits above the two ECN bits, so 34 shifted left by two gives 0x88. The result
  // is ignored, as the marking is not required for the connection to work.
  setsockopt(sock, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
  if (rcvbuf_asked == 0) {
    log_printf(takion->log, kLogError, "Takion failed to setsockopt SO_RCVBUF: %s", strerror(rcvbuf_errno));
    return ErrorCode::Network;
  }
  // The system may grant less than it accepted.
  int granted = 0;
  socklen_t granted_len = sizeof(granted);
  // Used for the log alone, so a failure here is not an error. Linux doubles the size it is given
  // to allow for bookkeeping, so the granted figure can exceed the one asked for.
  if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &granted, &granted_len) == 0) {
    log_printf(takion->log, kLogInfo, "Takion socket receive buffer: asked for %d bytes, granted %d",
               rcvbuf_asked, granted);
  }

  // DO sets the don't-fragment bit and makes sends larger than the known path MTU fail; DONT
  // leaves the bit clear, so large datagrams may be fragmented.
  const int pmtudisc = ip_dontfrag ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  if (setsockopt(sock, IPPROTO_IP, IP_MTU_DISCOVER, &pmtudisc, sizeof(pmtudisc)) != 0) {
    log_printf(takion->log, kLogError,
               ip_dontfrag ? "Takion failed to setsockopt IP_MTU_DISCOVER: %s"
                           : "Takion failed to unset setsockopt IP_MTU_DISCOVER: %s",
               strerror(errno));
    return ErrorCode::Network;
  }
  log_printf(takion->log, kLogInfo,
             ip_dontfrag ? "Takion enabled Don't Fragment Bit" : "Takion disabled Don't Fragment Bit");
  return ErrorCode::Success;
}

// Requires all three mutexes to be initialised. Failures while they are being created are unwound
// by hand in takion_connect, since this function cannot tell which ones exist.
void destroy_mutexes(Takion* takion) {
  mutex_fini(&takion->send_buffer_mutex);
  mutex_fini(&takion->seq_num_local_mutex);
  mutex_fini(&takion->gkcrypt_local_mutex);
}

}  // namespace

// The null result for an unknown version doubles as the version check in takion_connect.
TakionAvParser takion_av_parser(uint8_t version) {
  switch (version) {
    case 7:
      return parse_av_header_v7;
    case 9:
      return parse_av_header_v9;
    case 12:
      return parse_av_header_v12;
    default:
      return nullptr;
  }
}

ErrorCode takion_connect(Takion* takion, const TakionConnectInfo* info, const int* handed_over_sock) {
  // The settings are copied, so info itself is not needed after the call, but the log it points to
  // must outlive the connection.
  takion->log = info->log;
  takion->version = info->protocol_version;
  takion->stream_flags = info->stream_flags;
  takion->cb = info->cb;
  takion->cb_user = info->cb_user;
  takion->enable_crypt = info->enable_crypt;
  takion->close_socket = info->close_socket;
  takion->handshake_timeout_ms = info->handshake_timeout_ms;
  takion->send_buffer_resend_ms = info->send_buffer_resend_ms;
  takion->send_buffer_check_ms = info->send_buffer_check_ms;
  takion->av_parser = takion_av_parser(takion->version);
  // Tested before anything is acquired, so a plain return is enough.
  if (takion->av_parser == nullptr) {
    log_printf(takion->log, kLogError, "Unknown Takion Protocol Version %u",
               static_cast<unsigned>(takion->version));
    return ErrorCode::InvalidData;
  }

  takion->postponed_packets = nullptr;
  takion->postponed_packets_size = 0;
  takion->postponed_packets_count = 0;
  // Relaxed stores suffice because the takion thread does not exist yet.
  takion->gkcrypt_local.store(nullptr, std::memory_order_relaxed);
  takion->key_pos_local = 0;
  takion->gkcrypt_remote.store(nullptr, std::memory_order_relaxed);
  takion->data_queue_created = false;
  takion->av_queue_created = false;
  takion->av_reorder_timer_us = 0;
  takion->av_reorder_noted_begin = 0;
  takion->remote_crypt_seen = false;
  key_state_init(&takion->key_state);
  takion->a_rwnd = kTakionARwnd;
  takion->tag_remote.store(0, std::memory_order_relaxed);
  takion->send_buffer_enabled = false;
  // Marks that there is no socket, which the failure path at the end tests before closing.
  takion->sock = -1;

  if (random_u32(&takion->tag_local) != ErrorCode::Success) {
    log_printf(takion->log, kLogError, "Takion failed to generate its tag");
    return ErrorCode::Unknown;
  }
  // The first TSN sent equals the random local tag.
  takion->seq_num_local = takion->tag_local;
  // The second argument makes this mutex recursive, so a thread already holding it can lock it
  // again.
  ErrorCode err = mutex_init(&takion->gkcrypt_local_mutex, true);
  if (err != ErrorCode::Success) return err;
  err = mutex_init(&takion->seq_num_local_mutex, false);
  if (err != ErrorCode::Success) {
    mutex_fini(&takion->gkcrypt_local_mutex);
    return err;
  }
  err = mutex_init(&takion->send_buffer_mutex, false);
  if (err != ErrorCode::Success) {
    mutex_fini(&takion->seq_num_local_mutex);
    mutex_fini(&takion->gkcrypt_local_mutex);
    return err;
  }
  log_printf(takion->log, kLogInfo, "Takion connecting (version %u)", static_cast<unsigned>(takion->version));

  // Must exist before the socket is drained, because the drain already waits on it.
  err = stop_pipe_init(&takion->stop_pipe);
  if (err != ErrorCode::Success) {
    log_printf(takion->log, kLogError, "Takion failed to create stop pipe");
    destroy_mutexes(takion);
    return err;
  }

  if (handed_over_sock != nullptr) {
    takion->sock = *handed_over_sock;
    err = drain_socket(takion);
    if (err != ErrorCode::Success) {
      log_printf(takion->log, kLogError,
                 "Takion had problem reading extra messages from socket using PSN Connection with error: %s",
                 strerror(errno));
    }
  } else {
    // Close-on-exec keeps child processes from inheriting the descriptor.
    takion->sock = socket(info->sa->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (takion->sock < 0) {
      log_printf(takion->log, kLogError, "Takion failed to create socket");
      err = ErrorCode::Network;
    }
  }
  // From here each step runs only while err is Success, so the first failure skips the rest and
  // its code is what the caller gets.
  if (err == ErrorCode::Success) err = set_socket_options(takion, info->ip_dontfrag);
  // Connecting a UDP socket sends nothing; it fixes the peer, so datagrams from other addresses
  // are filtered out. A handed-over socket keeps whatever peer its owner gave it.
  if (err == ErrorCode::Success && handed_over_sock == nullptr &&
      connect(takion->sock, info->sa, static_cast<socklen_t>(info->sa_len)) != 0) {
    log_printf(takion->log, kLogError, "Takion failed to connect: %s", strerror(errno));
    err = ErrorCode::Network;
  }
  if (err == ErrorCode::Success) {
    err = thread_create(&takion->thread, takion_thread, takion);
    if (err == ErrorCode::Success) {
      thread_set_name(&takion->thread, "Core Takion");
      return ErrorCode::Success;
    }
  }

  // A handed-over socket stays with its owner unless the connection was to close it.
  if (takion->sock >= 0 && (handed_over_sock == nullptr || takion->close_socket)) close(takion->sock);
  takion->sock = -1;
  stop_pipe_fini(&takion->stop_pipe);
  destroy_mutexes(takion);
  return err;
}

// Must not be called from the event callback: that runs on the takion thread, which would then be
// joining itself. The stop comes before the join to wake the thread, and the pipe is released
// after it because the thread waits on it.
void takion_close(Takion* takion) {
  stop_pipe_stop(&takion->stop_pipe);
  thread_join(&takion->thread, nullptr);
  stop_pipe_fini(&takion->stop_pipe);
  // The thread shut the socket down when it ended; senders that still run (the owner's feedback
  // and congestion threads) saw their sends fail without a descriptor going away under them.
  if (takion->close_socket && takion->sock >= 0) close(takion->sock);
  takion->sock = -1;
  destroy_mutexes(takion);
}

// buf_size is overwritten on success, so a caller that loops must set it back to the capacity
// before each call; on failure it is unchanged.
ErrorCode takion_recv(Takion* takion, uint8_t* buf, size_t* buf_size, uint64_t timeout_ms) {
  ErrorCode err = stop_pipe_select_single(&takion->stop_pipe, takion->sock, false, timeout_ms);
  // These are ordinary outcomes of waiting and are returned without a log line.
  if (err == ErrorCode::Canceled || err == ErrorCode::Timeout) return err;
  if (err != ErrorCode::Success) {
    log_printf(takion->log, kLogError, "Takion select failed: %s", error_code_string(err));
    return err;
  }
  // A datagram longer than the buffer is cut without an error, and the length returned is then the
  // full capacity.
  const ssize_t received = recv(takion->sock, buf, *buf_size, 0);
  if (received > 0) {
    *buf_size = static_cast<size_t>(received);
    return ErrorCode::Success;
  }
  if (received == 0) {
    log_printf(takion->log, kLogError, "Takion recv returned 0");
  } else {
    log_printf(takion->log, kLogError, "Takion recv failed: %s", strerror(errno));
  }
  return ErrorCode::Network;
}

}  // namespace core
