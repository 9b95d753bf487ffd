// The takion thread: INIT, INIT_ACK, COOKIE, COOKIE_ACK with three attempts each, then the receive
// loop with the AV reorder deadline.
#include "console_link/core/takion/takion_thread.h"

#include <sys/socket.h>

#include <cstdlib>

#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/base/thread_start_hook.h"
#include "console_link/core/takion/takion.h"
#include "console_link/core/takion/takion_message.h"
#include "console_link/core/takion/takion_packet.h"
#include "console_link/core/takion/takion_receive.h"
#include "console_link/core/takion/takion_send.h"

namespace core {
namespace {

// The cookie follows 16 bytes of fixed INIT_ACK fields, of which handshake() reads the tag at 0
// and the stream counts at 8 and 10.
constexpr size_t kInitAckCookieOffset = kTakionChunkBodyOffset + 16;
// Accepted stream counts from the INIT_ACK: outbound 1 to 100 inclusive, inbound 100 or more.
constexpr uint16_t kMinOutboundStreams = 1;
constexpr uint16_t kMaxOutboundStreams = 100;
constexpr uint16_t kMinInboundStreams = 100;

// Checks a handshake answer: its size, that it is a message for us, and its chunk.
bool check_answer(Takion* takion, const uint8_t* buf, size_t size, size_t expected_size,
                  TakionChunkType expected, const char* expecting) {
  // Comes first because the reads below use fixed offsets into buf and rely on this length.
  if (size < expected_size) {
    log_printf(takion->log, kLogError,
               "Takion received packet of size %zu while expecting %s packet of exactly %zu", size, expecting,
               expected_size);
    return false;
  }
  if (buf[0] != static_cast<uint8_t>(TakionPacketType::Control)) {
    log_printf(takion->log, kLogError,
               "Takion received packet of type %#x while expecting %s message with type %#x",
               static_cast<unsigned>(buf[0]), expecting, static_cast<unsigned>(TakionPacketType::Control));
    return false;
  }
  // Only computes the position from the 32-bit field; the key state moves further down, after the
  // tag and the length have been accepted.
  const uint64_t key_pos =
      key_state_request_pos(&takion->key_state, read_be32(buf + kTakionMessageKeyPosOffset), false);
  bool parsed = true;
  // The answer must carry the tag we announced in our INIT. The chunk's length field counts from
  // the chunk header on, so adding the header's offset must give the datagram's size.
  if (read_be32(buf + kTakionMessageTagOffset) != takion->tag_local) {
    log_printf(takion->log, kLogError, "Takion received message tag mismatch");
    parsed = false;
  } else if (size != size_t{read_be16(buf + kTakionMessageChunkOffset + 2)} + kTakionMessageChunkOffset) {
    log_printf(takion->log, kLogError, "Takion received message payload size mismatch");
    parsed = false;
  }
  if (!parsed) {
    log_printf(takion->log, kLogError, "Failed to parse message while expecting %s", expecting);
    return false;
  }
  key_state_commit(&takion->key_state, key_pos);  // a forged answer must not move it
  const uint8_t chunk_type = buf[kTakionMessageChunkOffset];
  const uint8_t chunk_flags = buf[kTakionMessageChunkOffset + 1];
  // Handshake answers carry no chunk flags, so a non-zero value is refused even when the type
  // fits. The key position stays committed in that case.
  if (chunk_type != static_cast<uint8_t>(expected) || chunk_flags != 0) {
    log_printf(takion->log, kLogError,
               "Takion received unexpected message with type (%#x, %#x) while expecting %s",
               static_cast<unsigned>(chunk_type), static_cast<unsigned>(chunk_flags), expecting);
    return false;
  }
  return true;
}

// INIT until a valid INIT_ACK arrives, three attempts.
bool exchange_init(Takion* takion, uint8_t init_ack[kTakionInitAckPacketSize]) {
  uint8_t init[kTakionInitPacketSize];
  // Built once, so each attempt repeats the same tag and first TSN.
  takion_format_init(init, takion->tag_local, takion->seq_num_local);
  for (int attempt = 1; attempt <= kTakionHandshakeAttempts; attempt++) {
    if (attempt > 1) {
      log_printf(takion->log, kLogWarning,
                 "Takion hasn't received init ack yet, retrying init [attempt %d] ...", attempt);
    }
    // A refused send ends the handshake at once; only a missing or invalid answer uses up an
    // attempt and leads to another.
    if (takion_send_raw(takion, init, sizeof(init)) != ErrorCode::Success) {
      log_printf(takion->log, kLogError, "Takion failed to send init");
      return false;
    }
    log_printf(takion->log, kLogInfo, "Takion sent init");
    // Capacity going in, received length coming out, so it is set anew for each attempt.
    size_t size = kTakionInitAckPacketSize;
    if (takion_recv(takion, init_ack, &size, takion->handshake_timeout_ms) == ErrorCode::Success &&
        check_answer(takion, init_ack, size, kTakionInitAckPacketSize, TakionChunkType::InitAck,
                     "init ack")) {
      return true;
    }
  }
  log_printf(takion->log, kLogError, "Takion failed to receive init ack");
  return false;
}

// COOKIE until a valid COOKIE_ACK arrives, three attempts; one repeated INIT_ACK in its place is
// skipped.
bool exchange_cookie(Takion* takion, const uint8_t cookie[kTakionCookieLength]) {
  uint8_t packet[kTakionCookiePacketSize];
  // Relaxed is enough here: handshake() stored the tag earlier on this same thread.
  takion_format_cookie(packet, takion->tag_remote.load(std::memory_order_relaxed), cookie);
  for (int attempt = 1; attempt <= kTakionHandshakeAttempts; attempt++) {
    if (attempt > 1) {
      log_printf(takion->log, kLogWarning,
                 "Takion hasn't received cookie ack yet, resending cookie [attempt %d] ...", attempt);
    }
    if (takion_send_raw(takion, packet, sizeof(packet)) != ErrorCode::Success) {
      log_printf(takion->log, kLogError, "Takion failed to send cookie");
      return false;
    }
    log_printf(takion->log, kLogInfo, "Takion sent cookie");
    uint8_t answer[kTakionCookieAckPacketSize];
    size_t size = sizeof(answer);
    ErrorCode err = takion_recv(takion, answer, &size, takion->handshake_timeout_ms);
    // A repeated INIT_ACK can turn up when an INIT was sent twice and both were answered. The size
    // test makes sure the chunk type byte was really received.
    if (err == ErrorCode::Success && size > kTakionMessageChunkOffset &&
        answer[kTakionMessageChunkOffset] == static_cast<uint8_t>(TakionChunkType::InitAck)) {
      log_printf(takion->log, kLogInfo, "Received second init ack, looking for cookie ack in next message");
      // The first receive overwrote size with a length, so the full capacity is restored. This
      // second wait has its own time-out, so one attempt can last two time-outs.
      size = sizeof(answer);
      err = takion_recv(takion, answer, &size, takion->handshake_timeout_ms);
    }
    // Judges whichever receive came last; a second INIT_ACK in a row fails here and costs the
    // attempt.
    if (err == ErrorCode::Success && check_answer(takion, answer, size, kTakionCookieAckPacketSize,
                                                  TakionChunkType::CookieAck, "cookie ack")) {
      return true;
    }
  }
  log_printf(takion->log, kLogError, "Takion failed to receive cookie ack");
  return false;
}

// Runs on the takion thread before anything else is set up, and leaves tag_remote behind for
// takion_receive_init and for later sends.
bool handshake(Takion* takion) {
  uint8_t init_ack[kTakionInitAckPacketSize];
  if (!exchange_init(takion, init_ack)) return false;

  const uint8_t* body = init_ack + kTakionChunkBodyOffset;
  const uint32_t tag = read_be32(body);
  const uint16_t outbound_streams = read_be16(body + 8);
  const uint16_t inbound_streams = read_be16(body + 10);
  // Zero is refused before the store, so tag_remote never receives a zero tag from here.
  if (tag == 0) {
    log_printf(takion->log, kLogError, "Takion remote tag in init ack is 0");
    return false;
  }
  log_printf(takion->log, kLogInfo,
             "Takion received init ack with remote tag %#x, outbound streams: %#x, inbound streams: %#x", tag,
             static_cast<unsigned>(outbound_streams), static_cast<unsigned>(inbound_streams));
  // Must precede exchange_cookie, which reads the tag for its packet. The release pairs with the
  // acquire load in send_data_chunk on other threads.
  takion->tag_remote.store(tag, std::memory_order_release);
  if (outbound_streams < kMinOutboundStreams || outbound_streams > kMaxOutboundStreams ||
      inbound_streams < kMinInboundStreams) {
    log_printf(takion->log, kLogError, "Takion min/max check failed");
    return false;
  }

  // The cookie is sent back straight out of init_ack, which therefore has to outlive the exchange.
  if (!exchange_cookie(takion, init_ack + kInitAckCookieOffset)) return false;
  log_printf(takion->log, kLogInfo, "Takion received cookie ack");
  log_printf(takion->log, kLogInfo, "Takion connected");
  return true;
}

// send_data_chunk holds the same mutex from its test of the flag through its push. Once this
// returns after clearing the flag, no push is under way and none can follow.
void set_send_buffer_enabled(Takion* takion, bool enabled) {
  mutex_lock(&takion->send_buffer_mutex);
  takion->send_buffer_enabled = enabled;
  mutex_unlock(&takion->send_buffer_mutex);
}

// Until a receive fails, also by a stop.
void receive_loop(Takion* takion) {
  while (true) {
    // Looked up on each round because the owner may install the cipher while the loop is running.
    // The data queue is checked only in the round where the cipher first shows up.
    GKCrypt* remote = takion->gkcrypt_remote.load(std::memory_order_acquire);
    if (takion->enable_crypt && !takion->remote_crypt_seen && remote != nullptr)
      takion_reverify_data_queue(takion);
    takion->remote_crypt_seen = remote != nullptr;
    // Comes before the next receive, so postponed AV packets are dispatched ahead of newer
    // datagrams.
    if (takion->postponed_packets_count > 0 && remote != nullptr) takion_flush_postponed_packets(takion);

    // If the wait for a missing packet began at 10000 us and it is now 13500 us, 4.5 ms remain and
    // the result is 5. At 19000 us it is 0, and the receive is skipped in favour of the flush.
    const uint64_t timeout_ms = takion_av_reorder_wait_ms(takion, time_now_monotonic_us());
    if (timeout_ms > 0) {
      // A fresh buffer for each datagram, because takion_handle_packet takes ownership and may
      // keep it in a queue.
      auto* buf = static_cast<uint8_t*>(malloc(kTakionRecvBufferSize));
      if (buf == nullptr) return;
      size_t size = kTakionRecvBufferSize;
      ErrorCode err = takion_recv(takion, buf, &size, timeout_ms);
      if (err == ErrorCode::Success) {
        // Datagrams travel at their own size through the queues.
        auto* packet = static_cast<uint8_t*>(realloc(buf, size));
        // A failed realloc leaves buf valid, so it is freed here; that datagram is lost but the
        // loop carries on.
        if (packet == nullptr) {
          free(buf);
        } else {
          takion_handle_packet(takion, packet, size);
        }
        // Skips the flush; the deadline is worked out again at the top, so a steady flow of
        // datagrams cannot postpone it past its moment.
        continue;
      }
      free(buf);
      // A time-out means the reorder deadline has come and falls through to the flush. Any other
      // error, a stop included, ends the connection.
      if (err != ErrorCode::Timeout) return;
    }
    // The queue may not exist yet: the thread starts with av_queue_created false.
    if (takion->av_queue_created) takion_flush_av_queue(takion);
  }
}

}  // namespace

void* takion_thread(void* arg) {
  thread_run_start_hook(CoreThreadType::Takion);
  auto* takion = static_cast<Takion*>(arg);
  // Reset before the receive loop, which consults the queue flag before flushing.
  takion->av_queue_created = false;
  takion->av_reorder_timer_us = 0;

  // The order matters: the data queue starts at tag_remote, which the handshake sets. If a step
  // fails, control drops to the Disconnect event below.
  if (handshake(takion) && takion_receive_init(takion) == ErrorCode::Success) {
    if (takion_send_buffer_init(&takion->send_buffer, takion, kTakionSendBufferCapacity,
                                takion->send_buffer_resend_ms,
                                takion->send_buffer_check_ms) == ErrorCode::Success) {
      // Enabled before Connected is announced, so the owner can send DATA from inside the
      // callback; until then those sends return Disconnected.
      set_send_buffer_enabled(takion, true);
      TakionEvent event{};
      event.type = TakionEventType::Connected;
      takion_send_event(takion, &event);
      // Taken after the callback, which may have installed the cipher already. Nothing has been
      // queued before the loop starts, so there would be nothing to check again.
      takion->remote_crypt_seen = takion->gkcrypt_remote.load(std::memory_order_acquire) != nullptr;

      receive_loop(takion);

      // Must come before takion_send_buffer_fini, which frees the array and mutex that a push from
      // another thread would use.
      set_send_buffer_enabled(takion, false);
      takion_send_buffer_fini(&takion->send_buffer);
    }
    // Also reached when the send buffer could not be started, since the receive queues exist by
    // then.
    takion_receive_fini(takion);
  }

  // Ends every later send (they fail as on a closed socket) while the descriptor itself stays
  // reserved until takion_close; done first, so the owner hears of the end only once it holds.
  if (takion->close_socket && takion->sock >= 0) shutdown(takion->sock, SHUT_RDWR);
  // Sent on every way out, so an owner whose handshake failed gets Disconnect without a preceding
  // Connected.
  TakionEvent event{};
  event.type = TakionEventType::Disconnect;
  takion_send_event(takion, &event);
  return nullptr;
}

}  // namespace core
