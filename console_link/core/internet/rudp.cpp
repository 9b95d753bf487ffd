// The reliable-UDP transport: the record, building and sending datagrams, receiving and the
// request/reply primitive. Parsing and printing are in rudp_message.cpp.
#include "console_link/core/internet/rudp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console_link/core/base/byte_order.h"
#include "console_link/core/base/random_bytes.h"
#include "console_link/core/base/registkey_hexdump.h"

namespace core {
namespace {

constexpr uint8_t kMagic[4] = {0x24, 0x4F, 0x24, 0x4F};
constexpr uint16_t kClientFlags = 0xC000;
// The offset keeps the first counter at 511 or above, and the span keeps it far enough below
// 65,535 that thousands of messages pass before it wraps.
constexpr uint16_t kCounterFirst = 511;
constexpr uint16_t kCounterSpan = 24064;  // first counters lie in 511..24,574
constexpr uint32_t kTagAddend = 0x8000;
constexpr uint8_t kAckTrailer[2] = {0x00, 0x92};
constexpr uint8_t kSwitchFixed[8] = {0x00, 0x00, 0x00, 0x10, 0x00, 0x0D, 0x00, 0x00};
constexpr size_t kSwitchRandomSize = 16;

// Writes a message header for `length` bytes (header included) and returns where its data goes.
uint8_t* put_header(uint8_t* p, size_t length, RudpPacketType type) {
  // The length shares a big-endian word with the flags: a 14-byte Ack gives 0xC00E. It is or-ed
  // in, so it must already fit in the low 12 bits; senders of variable payloads call
  // check_message_size first.
  write_be16(p, static_cast<uint16_t>(kClientFlags | length));
  std::memcpy(p + 2, kMagic, sizeof kMagic);
  write_be16(p + 6, static_cast<uint16_t>(type));
  return p + kRudpHeaderSize;
}

// The init block: our counter, fixed bytes, the connection tag.
uint8_t* put_init_block(uint8_t* p, uint16_t counter, uint32_t tag) {
  // Bytes 0 to 1 hold the counter, 2 to 7 the fixed part, 8 to 11 the tag and 12 to 13 the closing
  // pair. A cookie, when there is one, follows at the returned position.
  write_be16(p, counter);
  const uint8_t fixed[6] = {0x0B, 0x01, 0x01, 0x00, 0x01, 0x00};
  std::memcpy(p + 2, fixed, sizeof fixed);
  write_be32(p + 8, tag);
  p[12] = 0x05;
  p[13] = 0x82;
  return p + kRudpInitBlockSize;
}

// Refuses a message whose length would spill out of the size word's 12 bits into its flags.
ErrorCode check_message_size(const Rudp* rudp, size_t data_size) {
  // The limit covers the whole message, so the header is taken off before comparing with the data
  // size.
  if (data_size <= kRudpMaxMessageSize - kRudpHeaderSize) return ErrorCode::Success;
  log_printf(rudp->log, kLogError, "Rudp message of %zu data bytes is too long for its size word", data_size);
  return ErrorCode::InvalidData;
}

// The counter value for the next message: taken and advanced for a numbered one, only read for an
// Ack.
ErrorCode take_counter(Rudp* rudp, bool advance, uint16_t* counter) {
  // Reading and advancing happen under one lock, so two threads sending numbered messages cannot
  // get the same value.
  const ErrorCode err = mutex_lock(&rudp->counter_mutex);
  if (err != ErrorCode::Success) return err;
  *counter = rudp->local_counter;
  // With the counter at 600 a numbered message carries 600 and leaves 601; an Ack sent next
  // carries 601 and leaves it there. The 16-bit value wraps from 65,535 to 0.
  if (advance) rudp->local_counter++;
  mutex_unlock(&rudp->counter_mutex);
  return ErrorCode::Success;
}

uint8_t* alloc_datagram(const Rudp* rudp, size_t size) {
  auto* datagram = static_cast<uint8_t*>(malloc(size));
  if (datagram == nullptr) log_printf(rudp->log, kLogError, "Error allocating memory for rudp message");
  return datagram;
}

// Sends the built datagram. A kept one (Ctrl Message) goes to the send buffer under the number
// the console acknowledges, counter + 1, even when this first send failed: it has taken its
// counter value, and a console that delivers in order could get past no later message without
// it. The send's failure is still returned. Without a socket nothing is kept; the others are freed.
ErrorCode send_built(Rudp* rudp, uint8_t* datagram, size_t size, bool keep, uint16_t counter) {
  // This takes over the datagram: it is either freed here or handed to the send buffer, so callers
  // must not touch it afterwards.
  const ErrorCode err = rudp_send_raw(rudp, datagram, size);
  // rudp_send_raw gives Disconnected only when there is no socket; a send the system refused gives
  // Network, and a kept datagram then still goes to the buffer.
  if (!keep || err == ErrorCode::Disconnected) {
    free(datagram);
    return err;
  }
  // The cast makes the number wrap with the counter: a message sent as 65,535 is kept under 0.
  const ErrorCode kept =
      rudp_send_buffer_push(&rudp->send_buffer, static_cast<uint16_t>(counter + 1), datagram, size);
  // The send's own failure takes precedence, and the buffer's result is seen only after a
  // successful send.
  return err != ErrorCode::Success ? err : kept;
}

// A Ctrl Message of our counter and `head` followed by `tail`, kept for resending.
ErrorCode send_ctrl(Rudp* rudp, const uint8_t* head, size_t head_size, const uint8_t* tail,
                    size_t tail_size) {
  const size_t data_size = 2 + head_size + tail_size;
  // The size is checked before a counter value is taken, so a refused message leaves no gap in the
  // numbering.
  ErrorCode err = check_message_size(rudp, data_size);
  if (err != ErrorCode::Success) return err;
  uint16_t counter = 0;
  if ((err = take_counter(rudp, true, &counter)) != ErrorCode::Success) return err;
  const size_t size = kRudpHeaderSize + data_size;
  uint8_t* datagram = alloc_datagram(rudp, size);
  if (datagram == nullptr) return ErrorCode::Memory;
  uint8_t* p = put_header(datagram, size, RudpPacketType::CtrlMessage);
  write_be16(p, counter);
  if (head_size > 0) std::memcpy(p + 2, head, head_size);
  if (tail_size > 0) std::memcpy(p + 2 + head_size, tail, tail_size);
  return send_built(rudp, datagram, size, true, counter);
}

// A null pointer is accepted only together with size 0; the senders then skip the copy.
bool payload_given(const uint8_t* payload, size_t size) { return payload != nullptr || size == 0; }

// Whether a received subtype is the one a reply of `type` has.
bool subtype_matches(uint8_t subtype, RudpPacketType type) {
  switch (type) {
    case RudpPacketType::InitResponse:
      return subtype == 0xD0;
    case RudpPacketType::CookieResponse:
      return subtype == 0xA0;
    case RudpPacketType::Finish:
      return subtype == 0xC0;
    case RudpPacketType::CtrlMessage:
      // Only the low four bits decide here, so 0x02, 0x12 and 0x36 all match while 0x24 does not.
      return (subtype & 0x0F) == 0x02 || (subtype & 0x0F) == 0x06;
    default:
      return false;
  }
}

const char* unexpected_text(RudpPacketType type) {
  switch (type) {
    case RudpPacketType::InitResponse:
      return "Expected INIT RESPONSE with subtype 0xD0.\nReceived unexpected RUDP message ... retrying";
    case RudpPacketType::CookieResponse:
      return "Expected COOKIE RESPONSE with subtype 0xA0.\nReceived unexpected RUDP message ... retrying";
    case RudpPacketType::CtrlMessage:
      return "Expected CTRL MESSAGE with subtype 0x2 or 0x36.\nReceived unexpected RUDP message ... retrying";
    default:
      return "Expected FINISH MESSAGE with subtype 0xC0 .\nReceived unexpected RUDP message ... retrying";
  }
}

// These are the types subtype_matches can recognise; a new reply type has to be added in both
// places and given its text in unexpected_text.
bool receivable(RudpPacketType type) {
  return type == RudpPacketType::InitResponse || type == RudpPacketType::CookieResponse ||
         type == RudpPacketType::CtrlMessage || type == RudpPacketType::Finish;
}

// The next message of the datagram replaces the first one in the caller's record.
void drop_first_message(RudpMessage* message) {
  // The caller must have checked that there is a next message, since it is dereferenced below.
  RudpMessage* next = message->sub_message;
  free(message->data);
  *message = *next;
  // Only the emptied shell is freed: its data and its own follow-up message now belong to the
  // caller's record.
  free(next);
}

// Each call builds a new datagram, so a repeated numbered request goes out under a new counter
// value. The data is ignored for the init request and the Ack, and the remote counter for the init
// and cookie requests.
ErrorCode send_request(Rudp* rudp, RudpPacketType type, const uint8_t* data, size_t data_size,
                       uint16_t remote_counter) {
  switch (type) {
    case RudpPacketType::InitRequest:
      return rudp_send_init_message(rudp);
    case RudpPacketType::CookieRequest:
      return rudp_send_cookie_message(rudp, data, data_size);
    case RudpPacketType::SessionMessage:
      return rudp_send_session_message(rudp, remote_counter, data, data_size);
    // rudp_send_recv lets just four types through, so what arrives here is an Ack.
    default:
      return rudp_send_ack_message(rudp, remote_counter);
  }
}

void destroy_counter_mutex(Rudp* rudp) {
  if (mutex_fini(&rudp->counter_mutex) != ErrorCode::Success)
    log_printf(rudp->log, kLogError, "Rudp couldn't cleanup counter mutex!");
}

}  // namespace

// Builds the record step by step and undoes the finished steps when a later one fails. The
// caller's descriptor is taken over and set to -1 only on success; after a failure it is unchanged
// and still the caller's to close. A null pointer gives a record without a socket, whose sends
// return Disconnected.
Rudp* rudp_init(int* socket, const Log* log) {
  auto* rudp = static_cast<Rudp*>(calloc(1, sizeof(Rudp)));
  if (rudp == nullptr) return nullptr;
  rudp->log = log;
  rudp->socket = -1;
  rudp->recv_timeout_ms = kRudpRecvTimeoutMs;
  if (mutex_init(&rudp->counter_mutex, false) != ErrorCode::Success) {
    log_printf(log, kLogError, "Rudp failed initializing, failed creating counter mutex");
    free(rudp);
    return nullptr;
  }
  if (stop_pipe_init(&rudp->stop_pipe) != ErrorCode::Success) {
    log_printf(log, kLogError, "Rudp failed initializing, failed creating stop pipe");
    destroy_counter_mutex(rudp);
    free(rudp);
    return nullptr;
  }
  // A failing generator must not leave a predictable counter or tag.
  uint32_t counter_random = 0;
  uint32_t tag_random = 0;
  if (random_u32(&counter_random) != ErrorCode::Success || random_u32(&tag_random) != ErrorCode::Success) {
    log_printf(log, kLogError, "Rudp failed initializing, failed generating random values");
    stop_pipe_fini(&rudp->stop_pipe);
    destroy_counter_mutex(rudp);
    free(rudp);
    return nullptr;
  }
  mutex_lock(&rudp->counter_mutex);
  // The remainder is at most 24,063, so the sum fits in 16 bits. A random 50,000 leaves 1,872 and
  // gives a first counter of 2,383.
  rudp->local_counter = static_cast<uint16_t>(counter_random % kCounterSpan + kCounterFirst);
  mutex_unlock(&rudp->counter_mutex);
  // The tag stays the same for the life of the record, so the init and cookie requests carry the
  // same one. The addition may wrap, which is well defined for an unsigned value.
  rudp->connection_tag = tag_random + kTagAddend;
  rudp->socket = socket != nullptr ? *socket : -1;
  // The buffer is given the record itself, so it is created last, once the counter, tag and socket
  // are in place.
  if (rudp_send_buffer_init(&rudp->send_buffer, rudp, log, kRudpSendBufferCapacity) != ErrorCode::Success) {
    log_printf(log, kLogError, "Rudp failed initializing, failed creating send buffer");
    stop_pipe_fini(&rudp->stop_pipe);
    destroy_counter_mutex(rudp);
    free(rudp);
    return nullptr;
  }
  // The socket is ours now: its former holder must not close it as well.
  if (socket != nullptr) *socket = -1;
  return rudp;
}

// Accepts null. The record is gone afterwards whatever is returned; the result only tells how
// destroying the counter mutex went.
ErrorCode rudp_fini(Rudp* rudp) {
  if (rudp == nullptr) return ErrorCode::Success;
  // The send buffer holds a pointer to this record, so it goes first, while the socket, mutex and
  // stop pipe still exist.
  rudp_send_buffer_fini(&rudp->send_buffer);
  if (rudp->socket >= 0) {
    close(rudp->socket);
    rudp->socket = -1;
  }
  const ErrorCode err = mutex_fini(&rudp->counter_mutex);
  stop_pipe_fini(&rudp->stop_pipe);
  free(rudp);
  return err;
}

// The payload size is a constant, so no size check is needed. The datagram is not kept;
// rudp_send_recv repeats the request by calling this again.
ErrorCode rudp_send_init_message(Rudp* rudp) {
  uint16_t counter = 0;
  const ErrorCode err = take_counter(rudp, true, &counter);
  if (err != ErrorCode::Success) return err;
  constexpr size_t size = kRudpHeaderSize + kRudpInitBlockSize;
  uint8_t* datagram = alloc_datagram(rudp, size);
  if (datagram == nullptr) return ErrorCode::Memory;
  put_init_block(put_header(datagram, size, RudpPacketType::InitRequest), counter, rudp->connection_tag);
  return send_built(rudp, datagram, size, false, counter);
}

// Sends the init block again with the cookie from the console's reply appended, under a new
// counter value but with the same connection tag.
ErrorCode rudp_send_cookie_message(Rudp* rudp, const uint8_t* cookie, size_t cookie_size) {
  if (!payload_given(cookie, cookie_size)) return ErrorCode::InvalidData;
  // The init block counts towards the limit along with the cookie.
  ErrorCode err = check_message_size(rudp, kRudpInitBlockSize + cookie_size);
  if (err != ErrorCode::Success) return err;
  uint16_t counter = 0;
  if ((err = take_counter(rudp, true, &counter)) != ErrorCode::Success) return err;
  const size_t size = kRudpHeaderSize + kRudpInitBlockSize + cookie_size;
  uint8_t* datagram = alloc_datagram(rudp, size);
  if (datagram == nullptr) return ErrorCode::Memory;
  uint8_t* p = put_init_block(put_header(datagram, size, RudpPacketType::CookieRequest), counter,
                              rudp->connection_tag);
  if (cookie_size > 0) std::memcpy(p, cookie, cookie_size);
  return send_built(rudp, datagram, size, false, counter);
}

// Puts two messages into one datagram: a Session Message with both counters, then a Ctrl Message
// with the payload. A payload of 100 bytes gives 12 + 110 = 122 bytes.
ErrorCode rudp_send_session_message(Rudp* rudp, uint16_t remote_counter, const uint8_t* payload,
                                    size_t payload_size) {
  if (!payload_given(payload, payload_size)) return ErrorCode::InvalidData;
  // Only the Ctrl part varies in length, and each part has its own size word, so the check leaves
  // out the session part.
  ErrorCode err = check_message_size(rudp, 2 + payload_size);
  if (err != ErrorCode::Success) return err;
  uint16_t counter = 0;
  if ((err = take_counter(rudp, true, &counter)) != ErrorCode::Success) return err;
  constexpr size_t session_size = kRudpHeaderSize + 4;
  const size_t ctrl_size = kRudpHeaderSize + 2 + payload_size;
  const size_t size = session_size + ctrl_size;
  uint8_t* datagram = alloc_datagram(rudp, size);
  if (datagram == nullptr) return ErrorCode::Memory;
  // The size word covers just these 12 bytes, which is how a reader finds where the second message
  // starts.
  uint8_t* p = put_header(datagram, session_size, RudpPacketType::SessionMessage);
  write_be16(p, counter);
  write_be16(p + 2, remote_counter);
  p = put_header(p + 4, ctrl_size, RudpPacketType::CtrlMessage);
  // Both parts carry the same counter value; the pair takes one number, not two.
  write_be16(p, counter);
  if (payload_size > 0) std::memcpy(p + 2, payload, payload_size);
  return send_built(rudp, datagram, size, false, counter);
}

// An Ack reads the counter without advancing it, so any number of them leaves the numbering of
// later messages unchanged.
ErrorCode rudp_send_ack_message(Rudp* rudp, uint16_t remote_counter) {
  uint16_t counter = 0;
  const ErrorCode err = take_counter(rudp, false, &counter);
  if (err != ErrorCode::Success) return err;
  constexpr size_t size = kRudpHeaderSize + 6;
  uint8_t* datagram = alloc_datagram(rudp, size);
  if (datagram == nullptr) return ErrorCode::Memory;
  uint8_t* p = put_header(datagram, size, RudpPacketType::Ack);
  write_be16(p, counter);
  write_be16(p + 2, remote_counter);
  std::memcpy(p + 4, kAckTrailer, sizeof kAckTrailer);
  return send_built(rudp, datagram, size, false, counter);
}

// The datagram stays in the send buffer after the call, to be resent until it is acknowledged
// through rudp_ack_packet.
ErrorCode rudp_send_ctrl_message(Rudp* rudp, const uint8_t* payload, size_t payload_size) {
  if (!payload_given(payload, payload_size)) return ErrorCode::InvalidData;
  return send_ctrl(rudp, nullptr, 0, payload, payload_size);
}

ErrorCode rudp_send_switch_to_stream_connection_message(Rudp* rudp) {
  uint8_t random[kSwitchRandomSize];
  // The random bytes are drawn before send_ctrl takes a counter value, so a failing generator uses
  // up no number.
  const ErrorCode err = random_bytes(random, sizeof random);
  if (err != ErrorCode::Success) return err;
  // The data is 2 + 8 + 16 = 26 bytes, which makes a 34-byte message.
  return send_ctrl(rudp, kSwitchFixed, sizeof kSwitchFixed, random, sizeof random);
}

// Sends the bytes as they are, without touching the counter or the ownership of the datagram. No
// address is given, so the socket must already be connected.
ErrorCode rudp_send_raw(Rudp* rudp, const uint8_t* datagram, size_t size) {
  if (rudp == nullptr || rudp->socket < 0) return ErrorCode::Disconnected;
  log_printf(rudp->log, kLogVerbose, "Sending Message:");
  log_hexdump_without_registkey(rudp->log, kLogVerbose, datagram, size);
  for (;;) {
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that could
    // end the process.
    if (send(rudp->socket, datagram, size, MSG_NOSIGNAL) >= 0) return ErrorCode::Success;
    if (errno == EINTR) continue;
    log_printf(rudp->log, kLogError, "Rudp raw failed to send packet: %s", strerror(errno));
    return ErrorCode::Network;
  }
}

ErrorCode rudp_select(Rudp* rudp, StopPipe* stop_pipe, uint64_t timeout_ms) {
  const ErrorCode err = stop_pipe_select_single(stop_pipe, rudp->socket, false, timeout_ms);
  // Cancelling and timing out are ordinary outcomes of a wait, so they are returned without an
  // error line.
  if (err != ErrorCode::Success && err != ErrorCode::Canceled && err != ErrorCode::Timeout)
    log_printf(rudp->log, kLogError, "Rudp select failed: %s", strerror(errno));
  return err;
}

// Waits on the record's own stop pipe for at most its receive time-out, then reads one datagram.
ErrorCode rudp_recv(Rudp* rudp, size_t buffer_size, RudpMessage* message) {
  const ErrorCode err = rudp_select(rudp, &rudp->stop_pipe, rudp->recv_timeout_ms);
  if (err != ErrorCode::Success) return err;
  return rudp_recv_only(rudp, buffer_size, message);
}

// Reads without waiting for readiness first, so on a blocking socket it can block without limit;
// rudp_recv does the wait before it. The message is cleared up front, so a failed receive leaves
// no old pointers in it.
ErrorCode rudp_recv_only(Rudp* rudp, size_t buffer_size, RudpMessage* message) {
  *message = {};
  // malloc may return null for size 0, which would look like a lack of memory.
  auto* buf = static_cast<uint8_t*>(malloc(buffer_size > 0 ? buffer_size : 1));
  if (buf == nullptr) return ErrorCode::Memory;
  ssize_t got = 0;
  do {
    got = recv(rudp->socket, buf, buffer_size, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    log_printf(rudp->log, kLogError, "Rudp recv failed: %s", strerror(errno));
    free(buf);
    return ErrorCode::Network;
  }
  // An empty datagram also ends here. The cast is valid because negative results have returned
  // above.
  if (static_cast<size_t>(got) < kRudpHeaderSize) {
    log_printf(rudp->log, kLogError, "Rudp recv returned less than the required 8 byte RUDP header");
    free(buf);
    return ErrorCode::Network;
  }
  log_printf(rudp->log, kLogVerbose, "Receiving message:");
  log_hexdump_without_registkey(rudp->log, kLogVerbose, buf, static_cast<size_t>(got));
  // The receive buffer is freed right after parsing, so the message's data has to be storage of
  // its own.
  const ErrorCode err = rudp_message_parse(buf, static_cast<size_t>(got), message);
  free(buf);
  return err;
}

// Each attempt sends the request and waits for one datagram. A time-out, a wrong type or too
// little data uses up the attempt, while any other receive failure ends the call. On success the
// message belongs to the caller, who releases it with rudp_message_free.
ErrorCode rudp_send_recv(Rudp* rudp, RudpMessage* message, const uint8_t* data, size_t data_size,
                         uint16_t remote_counter, RudpPacketType send_type, RudpPacketType recv_type,
                         size_t min_data_size, uint64_t tries) {
  *message = {};
  if (tries > 0) {
    if (send_type != RudpPacketType::SessionMessage && send_type != RudpPacketType::Ack &&
        send_type != RudpPacketType::CookieRequest && send_type != RudpPacketType::InitRequest) {
      log_printf(rudp->log, kLogError,
                 "Selected RudpPacketType 0x%04x to send that is not supported by rudp send receive.",
                 static_cast<unsigned>(send_type));
      return ErrorCode::InvalidData;
    }
    for (uint64_t attempt = 0; attempt < tries; attempt++) {
      // A failed send is not reported: the wait follows and the next attempt sends again.
      send_request(rudp, send_type, data, data_size, remote_counter);
      const ErrorCode err = rudp_recv(rudp, kRudpRecvBufferSize, message);
      if (err == ErrorCode::Timeout) continue;
      if (err != ErrorCode::Success) {
        rudp_message_free(message);
        return err;
      }
      if (!receivable(recv_type)) {
        rudp_message_free(message);
        log_printf(rudp->log, kLogError,
                   "Selected RudpPacketType 0x%04x to receive that is not supported by rudp send receive.",
                   static_cast<unsigned>(recv_type));
        return ErrorCode::InvalidData;
      }
      // One datagram can hold several messages, and the wanted one need not be first. The loop
      // stops at the first match or at the last message, and messages behind a match stay attached
      // to it.
      while (!subtype_matches(message->subtype, recv_type) && message->sub_message != nullptr)
        drop_first_message(message);
      if (!subtype_matches(message->subtype, recv_type)) {
        log_printf(rudp->log, kLogError, "%s", unexpected_text(recv_type));
        rudp_print_message(rudp, message);
        rudp_message_free(message);
        continue;
      }
      // Callers rely on this minimum when they subtract a fixed offset from the data size.
      if (message->data_size < min_data_size) {
        rudp_message_free(message);
        log_printf(rudp->log, kLogError, "Received message with too small of data size");
        continue;
      }
      return ErrorCode::Success;
    }
  }
  *message = {};
  // Reached when every attempt failed, or at once for 0 tries. A console that never answers is
  // therefore reported as InvalidResponse, not as Timeout.
  log_printf(rudp->log, kLogError, "Could not receive correct RUDP message after %llu tries",
             static_cast<unsigned long long>(tries));
  rudp_print_message_type(rudp, static_cast<uint16_t>(recv_type));
  return ErrorCode::InvalidResponse;
}

// Runs the two opening exchanges in order: init, then the cookie taken from the init reply. The
// step is noted before each exchange starts and still says Cookie after success, so it means
// something only together with a failure. The remote counter is written only on success.
ErrorCode rudp_handshake(Rudp* rudp, uint16_t* remote_counter, RudpHandshakeStep* failed_step) {
  *failed_step = RudpHandshakeStep::Init;
  RudpMessage init;
  // Asking for at least kRudpCookieOffset bytes keeps the cookie size below from wrapping; a reply
  // of exactly that size yields an empty cookie.
  ErrorCode err = rudp_send_recv(rudp, &init, nullptr, 0, 0, RudpPacketType::InitRequest,
                                 RudpPacketType::InitResponse, kRudpCookieOffset, kRudpHandshakeTries);
  if (err != ErrorCode::Success) return err;
  *failed_step = RudpHandshakeStep::Cookie;
  RudpMessage cookie_reply;
  err = rudp_send_recv(rudp, &cookie_reply, init.data + kRudpCookieOffset, init.data_size - kRudpCookieOffset,
                       0, RudpPacketType::CookieRequest, RudpPacketType::CookieResponse, 2,
                       kRudpHandshakeTries);
  // The cookie points into the init reply and is read again on every attempt, so the reply must
  // live until the exchange is over.
  rudp_message_free(&init);
  if (err != ErrorCode::Success) return err;
  *remote_counter = cookie_reply.remote_counter;
  rudp_message_free(&cookie_reply);
  return ErrorCode::Success;
}

// Sends an Ack for the console's counter and waits for the Finish reply. Only the reply's type
// matters, hence the minimum size of 0 and the discarded content.
ErrorCode rudp_finish(Rudp* rudp, uint16_t remote_counter) {
  RudpMessage finish;
  const ErrorCode err = rudp_send_recv(rudp, &finish, nullptr, 0, remote_counter, RudpPacketType::Ack,
                                       RudpPacketType::Finish, 0, kRudpHandshakeTries);
  rudp_message_free(&finish);
  return err;
}

// Passes an acknowledgement on to the send buffer. A Ctrl Message sent with counter 700 was kept
// under 701, so 701 is the number that acknowledges it.
void rudp_ack_packet(Rudp* rudp, uint16_t ack_counter) {
  // Sized to the capacity the send buffer was created with, so it has room for every kept
  // datagram; the list itself is not used further.
  uint16_t removed[kRudpSendBufferCapacity];
  size_t removed_count = 0;
  rudp_send_buffer_ack(&rudp->send_buffer, ack_counter, removed, &removed_count);
}

}  // namespace core
