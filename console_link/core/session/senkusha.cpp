/*
 * Measures the path to the console over a Takion connection: the average round trip, then the
 * largest datagram that passes inbound and outbound. senkusha_run walks through the steps on the
 * caller's thread, holding state_mutex except while it waits. Each step sets the state it expects,
 * sends, and sleeps on state_cond until senkusha_takion_cb sees the matching event, the time runs
 * out or senkusha_stop is called. Results feed forward: the round trip sets the timeout of both
 * MTU searches, and the inbound MTU is the first size tried outbound.
 */
#include "console_link/core/session/senkusha.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "console_link/core/base/byte_order.h"
#include "console_link/core/base/console_address.h"
#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/base/random_bytes.h"
#include "console_link/core/stream/stream_message.h"
#include "console_link/core/takion/takion_send.h"

namespace core {
namespace {

// Version request, BIG and disconnect travel on the control channel; echo and MTU commands use the
// Senkusha channel.
constexpr uint16_t kChannelControl = 1;
constexpr uint16_t kChannelSenkusha = 8;
constexpr uint8_t kChunkFlagsWhole = 1;
// Used twice, as the only version offered in the protocol request and as the client version in
// BIG, so the two agree.
constexpr uint32_t kBigClientVersion = 9;

constexpr uint32_t kCommandEcho = 0;
constexpr uint32_t kCommandMtu = 1;
constexpr uint32_t kCommandClientMtu = 4;

// Ping layout: the version-7 audio header, four zero bytes, the tag, then zeros or the fill.
constexpr size_t kPingTagOffset = 22;
constexpr size_t kPingFillOffset = 26;
// The MTU figures here count the IP and UDP headers. The buffer holds only the UDP payload, so the
// headers are taken off the largest size.
constexpr size_t kMtuPingBufferSize = kSenkushaMtuMax - kSenkushaIpUdpHeaderSize;
constexpr uint16_t kPingUnitsTotal = 2048;
constexpr uint8_t kPingCodec = 255;
// Six letters are repeated through the ping; the string's terminator is not part of the fill.
constexpr char kFill[] = "CORVEL";

// A pong carries the ping's tag in payload bytes 4 to 7.
constexpr size_t kPongTagOffset = 4;
// The four tag bytes begin at offset 4, so a payload must reach 4 + 4 = 8 bytes before the tag may
// be read.
constexpr size_t kPongMinPayload = 8;

// Runs with state_mutex held. A stop ends the wait as well, so a waiter has to look at the flags
// afterwards to learn which of the two woke it.
bool state_pred(void* user) {
  auto* senkusha = static_cast<Senkusha*>(user);
  return senkusha->state_finished || senkusha->should_stop;
}

// Call with state_mutex held. Clearing the flag together with the state keeps the answer to one
// step from satisfying the wait of the next.
void set_state(Senkusha* senkusha, SenkushaState state) {
  senkusha->state = state;
  senkusha->state_finished = false;
}

// With state_mutex held. Success when the awaited event arrived; otherwise the wait's code, or
// Canceled once a stop was asked for (checked first, so a stop never reads as a time-out).
ErrorCode wait_state(Senkusha* senkusha, uint64_t timeout_ms) {
  // The mutex is released while sleeping, which is the moment the Takion callback can get in and
  // record an answer.
  ErrorCode err =
      cond_timedwait_pred(&senkusha->state_cond, &senkusha->state_mutex, timeout_ms, state_pred, senkusha);
  // Looks at the flag and not at the code, so an answer that arrives just as the time runs out, or
  // together with a stop, still counts.
  if (senkusha->state_finished) return ErrorCode::Success;
  if (senkusha->should_stop) return ErrorCode::Canceled;
  // The predicate held without the state finishing: only a stop does that, handled above.
  return err == ErrorCode::Success ? ErrorCode::Unknown : err;
}

uint32_t fresh_tag() {
  uint32_t tag = 0;
  random_u32(&tag);  // a generator failure leaves some tag; the pong still has to echo it
  return tag;
}

// Writes the ping's header with unit index `unit`, zeroes bytes 18 to 21 and writes the tag.
ErrorCode format_ping(Senkusha* senkusha, uint8_t* buf, size_t buf_size, uint16_t unit, uint32_t tag) {
  // The zeroed packet leaves the frame index at 0, the value handle_av expects back in
  // pong_frame_index.
  TakionAvPacket packet{};
  packet.unit_index = unit;
  packet.units_in_frame_total = kPingUnitsTotal;
  packet.codec = kPingCodec;
  size_t header_size = 0;
  ErrorCode err = takion_format_av_header_v7(buf, buf_size, &header_size, &packet);
  if (err != ErrorCode::Success) {
    log_printf(senkusha->log, kLogError, "Senkusha failed to format AV Header");
    return err;
  }
  // With an 18-byte header this clears 22 - 18 = 4 bytes. The header must not be longer than the
  // tag offset, or the size would wrap.
  memset(buf + header_size, 0, kPingTagOffset - header_size);
  write_be32(buf + kPingTagOffset, tag);
  return ErrorCode::Success;
}

// Encodes a SENKUSHA message into buf.
bool encode_senkusha(StreamMessage* msg, uint8_t* buf, size_t buf_size, size_t* size) {
  msg->type = kStreamMessageSenkusha;
  msg->has_senkusha = true;
  return stream_message_encode(msg, buf, buf_size, size);
}

// Sends a message on the Senkusha channel; its TSN into *tsn when given.
ErrorCode send_senkusha(Senkusha* senkusha, const uint8_t* buf, size_t size, uint32_t* tsn) {
  return takion_send_data(&senkusha->takion, kChunkFlagsWhole, kChannelSenkusha, buf, size, tsn);
}

// Switches the console's echo on or off and waits until the transport acknowledges the command.
// There is no reply message to wait for, so the acknowledgement of this one TSN is the proof of
// delivery.
ErrorCode send_echo_command(Senkusha* senkusha, bool enabled) {
  StreamMessage msg = StreamMessage_init_zero;
  msg.senkusha.command = kCommandEcho;
  msg.senkusha.has_echo_command = true;
  msg.senkusha.echo_command.enabled = enabled;
  uint8_t buf[16];
  size_t size = 0;
  if (!encode_senkusha(&msg, buf, sizeof(buf), &size)) {
    log_printf(senkusha->log, kLogError, "Senkusha echo command protobuf encoding failed");
    return ErrorCode::Unknown;
  }
  set_state(senkusha, SenkushaState::DataAck);
  // The TSN is stored while state_mutex is held, so even an immediate acknowledgement is compared
  // only after the number is in place.
  ErrorCode err = send_senkusha(senkusha, buf, size, &senkusha->data_ack_tsn);
  if (err != ErrorCode::Success) {
    log_printf(senkusha->log, kLogError, "Senkusha failed to send echo command");
    return err;
  }
  err = wait_state(senkusha, senkusha->message_timeout_ms);
  // A cancel returns without an error line, since it was asked for; the other steps of the run
  // treat it the same way.
  if (err == ErrorCode::Success || err == ErrorCode::Canceled) return err;
  if (err == ErrorCode::Timeout)
    log_printf(senkusha->log, kLogError, "Senkusha data ack for echo command receive timeout");
  log_printf(senkusha->log, kLogError, "Senkusha failed to receive data ack for echo command");
  return err;
}

// Sends kSenkushaPingCount pings one after another and averages the round trips of those answered.
// A lost pong costs one timeout and is left out of the average; a failed send or a stop ends the
// test.
ErrorCode run_ping_test(Senkusha* senkusha, uint64_t* rtt_us) {
  log_printf(senkusha->log, kLogInfo, "Senkusha Ping Test with count %u starting", kSenkushaPingCount);
  ErrorCode err = send_echo_command(senkusha, true);
  if (err != ErrorCode::Success) {
    log_printf(senkusha->log, kLogError,
               "Senkusha Ping Test failed because sending echo command (true) failed");
    return err;
  }
  log_printf(senkusha->log, kLogInfo, "Senkusha enabled echo");

  uint64_t rtt_sum = 0;
  uint64_t rtt_count = 0;
  uint8_t ping[kSenkushaPingSize] = {};
  for (uint32_t i = 0; i < kSenkushaPingCount; i++) {
    log_printf(senkusha->log, kLogInfo, "Senkusha sending Ping %u of test index %u", i, 0u);
    // A new tag for each ping, so a late pong of an earlier one cannot be mistaken for the current
    // answer.
    senkusha->ping_tag = fresh_tag();
    err = format_ping(senkusha, ping, sizeof(ping), static_cast<uint16_t>(i), senkusha->ping_tag);
    if (err != ErrorCode::Success) return err;
    // The expected indices must be set before the wait releases the mutex, because handle_av
    // compares against them as soon as it can run.
    set_state(senkusha, SenkushaState::Pong);
    senkusha->pong_frame_index = 0;
    senkusha->pong_unit_index = static_cast<uint16_t>(i);

    // Taken directly before the send, so formatting and logging do not count as travel time.
    const uint64_t sent_us = time_now_monotonic_us();
    err = takion_send_raw(&senkusha->takion, ping, sizeof(ping));
    if (err != ErrorCode::Success) {
      log_printf(senkusha->log, kLogError, "Senkusha failed to send ping");
      return err;
    }
    err = wait_state(senkusha, senkusha->ping_timeout_ms);
    if (err == ErrorCode::Success) {
      // pong_time_us was taken in the callback before it asked for the mutex, so neither waiting
      // for the lock nor waking this thread inflates the result.
      const uint64_t rtt = senkusha->pong_time_us - sent_us;
      rtt_sum += rtt;
      rtt_count++;
      log_printf(senkusha->log, kLogInfo, "Senkusha received Pong, RTT = %.3f ms",
                 static_cast<double>(static_cast<float>(rtt) * 0.001f));
      continue;
    }
    // Only a stop ends the loop here; a time-out or a failed wait goes on to the next ping.
    if (err == ErrorCode::Canceled) return err;
    if (err == ErrorCode::Timeout) log_printf(senkusha->log, kLogError, "Senkusha pong receive timeout");
    log_printf(senkusha->log, kLogError, "Senkusha failed to receive pong");
  }

  // Echo is turned off before the count is examined, so the console is told to stop echoing even
  // when no pong came back.
  err = send_echo_command(senkusha, false);
  if (err != ErrorCode::Success) {
    log_printf(senkusha->log, kLogError,
               "Senkusha Ping Test failed because sending echo command (false) failed");
    return err;
  }
  log_printf(senkusha->log, kLogInfo, "Senkusha disabled echo");

  // Also guards the division below. Three answers of 2000, 3000 and 4000 us would give 9000 / 3 =
  // 3000 us, logged as 3.000 ms.
  if (rtt_count == 0) {
    log_printf(senkusha->log, kLogError, "Senkusha Ping test did not receive a single Pong");
    return ErrorCode::Unknown;
  }
  *rtt_us = rtt_sum / rtt_count;
  log_printf(senkusha->log, kLogInfo, "Senkusha determined average RTT = %.3f ms",
             static_cast<double>(*rtt_us) * 0.001);
  return ErrorCode::Success;
}

// Which way a search probes: inbound asks the console for datagrams of the size, outbound sends
// pings of it.
enum class MtuDirection { In, Out };

// What one search needs besides the bounds: the inbound request ids or the outbound ping buffer.
struct MtuSearch {
  MtuDirection direction;
  uint32_t request_id;  // inbound: the last id used
  uint8_t* ping;        // outbound: kMtuPingBufferSize bytes, the fill in place
};

// Sends the inbound MTU request for cur. Success, or the code that ends the test.
ErrorCode send_mtu_request(Senkusha* senkusha, MtuSearch* search, uint32_t cur, uint32_t min, uint32_t max,
                           uint32_t attempt) {
  // A new id for every attempt, not just every size: a late answer to an earlier request carries
  // the old id and is refused by handle_av. The counter starts at 0, so the first id is 1.
  search->request_id++;
  set_state(senkusha, SenkushaState::MtuIn);
  senkusha->mtu_id = search->request_id;

  StreamMessage msg = StreamMessage_init_zero;
  msg.senkusha.command = kCommandMtu;
  msg.senkusha.has_mtu_command = true;
  msg.senkusha.mtu_command.id = search->request_id;
  msg.senkusha.mtu_command.mtu = cur;
  uint8_t buf[32];
  size_t size = 0;
  if (!encode_senkusha(&msg, buf, sizeof(buf), &size)) {
    log_printf(senkusha->log, kLogError, "Senkusha mtu command protobuf encoding failed");
    log_printf(senkusha->log, kLogError, "Senkusha failed to send MTU command");
    return ErrorCode::Unknown;
  }
  // No TSN is kept, because the step waits for the video packet that answers the request and not
  // for the transport's acknowledgement.
  ErrorCode err = send_senkusha(senkusha, buf, size, nullptr);
  if (err != ErrorCode::Success) {
    log_printf(senkusha->log, kLogError, "Senkusha failed to send MTU command");
    return err;
  }
  log_printf(senkusha->log, kLogInfo, "Senkusha MTU request %u (min %u, max %u), id %u, attempt %u", cur, min,
             max, search->request_id, attempt);
  return ErrorCode::Success;
}

// Sends the outbound ping of cur bytes. Success; Timeout when the system refused it (too large
// for the link under don't-fragment: as good as unanswered); or the code that ends the test.
ErrorCode send_mtu_ping(Senkusha* senkusha, MtuSearch* search, uint32_t cur, uint32_t attempt) {
  // The attempt number starts again at 0 for every size, so the indices alone could match a late
  // pong of another size; the tag tells them apart.
  senkusha->ping_tag = fresh_tag();
  set_state(senkusha, SenkushaState::Pong);
  senkusha->pong_frame_index = 0;
  senkusha->pong_unit_index = static_cast<uint16_t>(attempt);
  // Rewrites only the first 26 bytes, header, zeros and tag; the fill behind them stays from one
  // ping to the next.
  ErrorCode err = format_ping(senkusha, search->ping, kMtuPingBufferSize, static_cast<uint16_t>(attempt),
                              senkusha->ping_tag);
  if (err != ErrorCode::Success) return err;
  log_printf(senkusha->log, kLogInfo, "Senkusha MTU %u out ping attempt %u", cur, attempt);
  // cur counts the IP and UDP headers, which the system adds itself, so they are subtracted. As
  // cur is at most kSenkushaMtuMax, the length never exceeds the buffer.
  err = takion_send_raw(&senkusha->takion, search->ping, cur - kSenkushaIpUdpHeaderSize);
  if (err != ErrorCode::Success) {
    log_printf(senkusha->log, kLogError, "Senkusha failed to send ping");
    return ErrorCode::Timeout;
  }
  return ErrorCode::Success;
}

// The bisection from cur between 576 and 1454: a size passes when one of three attempts is
// answered within timeout_ms. min ends as the largest size that passed, max as the smallest
// that did not (or 1454).
ErrorCode mtu_search(Senkusha* senkusha, MtuSearch* search, uint32_t cur, uint64_t timeout_ms,
                     uint32_t* min_out, uint32_t* max_out) {
  const bool in = search->direction == MtuDirection::In;
  // The lower bound is taken as given, not probed: when every size fails, the search still
  // succeeds and yields 576.
  uint32_t min = kSenkushaMtuMin;
  uint32_t max = kSenkushaMtuMax;
  // Starting at 1454, a pass sets min to 1454 and ends the search at once. A failure leaves 576 to
  // 1454, so 576 + 878 / 2 = 1015 is next; if that passes, 1015 + 439 / 2 = 1234 follows. At most
  // ten sizes come after the first, so the worst case is 11 sizes of three attempts each.
  while (max - min > 1) {
    bool passed = false;
    // One answer is enough. The repeats keep a single lost datagram from being read as a size that
    // does not fit.
    for (uint32_t attempt = 0; attempt < kSenkushaMtuAttempts && !passed; attempt++) {
      ErrorCode err = in ? send_mtu_request(senkusha, search, cur, min, max, attempt)
                         : send_mtu_ping(senkusha, search, cur, attempt);
      if (err == ErrorCode::Timeout) continue;  // a refused ping: no wait, no time-out line
      if (err != ErrorCode::Success) return err;
      err = wait_state(senkusha, timeout_ms);
      if (err == ErrorCode::Success) {
        passed = true;
      } else if (err == ErrorCode::Timeout) {
        if (in)
          log_printf(senkusha->log, kLogInfo, "Senkusha MTU %u timeout", cur);
        else
          log_printf(senkusha->log, kLogInfo, "Senkusha MTU pong %u timeout", cur);
      } else if (err == ErrorCode::Canceled) {
        return err;
      } else {
        // A broken wait proves nothing about this size: the test fails rather than raise the MTU.
        log_printf(senkusha->log, kLogError,
                   in ? "Senkusha failed to receive MTU response" : "Senkusha failed to receive MTU pong");
        return err;
      }
    }
    if (passed) {
      if (in)
        log_printf(senkusha->log, kLogInfo, "Senkusha MTU %u success", cur);
      else
        log_printf(senkusha->log, kLogInfo, "Senkusha MTU ping %u success", cur);
      min = cur;
    } else {
      max = cur;
    }
    // While max - min is above 1 the midpoint lies strictly between the two, so every round
    // shrinks the range and the loop ends.
    cur = min + (max - min) / 2;
  }
  *min_out = min;
  *max_out = max;
  return ErrorCode::Success;
}

// Begins with the largest size, so a link that carries it is settled by a single answer. The
// result is written only on success.
ErrorCode run_mtu_in_test(Senkusha* senkusha, uint64_t timeout_ms, uint32_t* mtu_in) {
  log_printf(senkusha->log, kLogInfo,
             "Senkusha starting MTU in test with min %u, max %u, retries %u, timeout %llu ms",
             kSenkushaMtuMin, kSenkushaMtuMax, kSenkushaMtuAttempts,
             static_cast<unsigned long long>(timeout_ms));
  MtuSearch search{MtuDirection::In, 0, nullptr};
  uint32_t min = 0;
  uint32_t max = 0;
  ErrorCode err = mtu_search(senkusha, &search, kSenkushaMtuMax, timeout_ms, &min, &max);
  if (err != ErrorCode::Success) return err;
  log_printf(senkusha->log, kLogInfo, "Senkusha determined inbound MTU %u", min);
  *mtu_in = min;
  return ErrorCode::Success;
}

// Used twice by the outbound test: id 1 with initial set opens it, id 2 reports its outcome. The
// inbound MTU goes along both times. Send failures are left to the caller to log.
ErrorCode send_client_mtu_command(Senkusha* senkusha, uint32_t id, uint32_t mtu, bool initial,
                                  uint32_t mtu_in, uint32_t* tsn) {
  StreamMessage msg = StreamMessage_init_zero;
  msg.senkusha.command = kCommandClientMtu;
  msg.senkusha.has_client_mtu_command = true;
  msg.senkusha.client_mtu_command.id = id;
  msg.senkusha.client_mtu_command.mtu = mtu;
  msg.senkusha.client_mtu_command.initial = initial;
  msg.senkusha.client_mtu_command.has_mtu_in = true;
  msg.senkusha.client_mtu_command.mtu_in = mtu_in;
  uint8_t buf[32];
  size_t size = 0;
  if (!encode_senkusha(&msg, buf, sizeof(buf), &size)) {
    log_printf(senkusha->log, kLogError, "Senkusha client mtu command protobuf encoding failed");
    return ErrorCode::Unknown;
  }
  return send_senkusha(senkusha, buf, size, tsn);
}

}  // namespace

// Announces the test, waits for the console's own client MTU command, searches with pings and
// reports the outcome. Call it with state_mutex held, since its waits release and retake that
// mutex. mtu_out is written only after the final command is acknowledged.
ErrorCode senkusha_run_mtu_out_test(Senkusha* senkusha, uint32_t mtu_in, uint64_t timeout_ms,
                                    uint32_t* mtu_out) {
  // mtu_in becomes the first ping size. Above the maximum it would read past the ping buffer, and
  // below the minimum it would lie outside the search range.
  if (mtu_in < kSenkushaMtuMin || mtu_in > kSenkushaMtuMax) return ErrorCode::InvalidData;
  log_printf(senkusha->log, kLogInfo,
             "Senkusha starting MTU out test with min %u, max %u, retries %u, timeout %llu ms",
             kSenkushaMtuMin, kSenkushaMtuMax, kSenkushaMtuAttempts,
             static_cast<unsigned long long>(timeout_ms));

  set_state(senkusha, SenkushaState::MtuOut);
  // Must equal the id sent in the next line: handle_message accepts only a client MTU command
  // carrying this number.
  senkusha->mtu_id = 1;
  ErrorCode err = send_client_mtu_command(senkusha, 1, mtu_in, true, mtu_in, nullptr);
  if (err != ErrorCode::Success) {
    log_printf(senkusha->log, kLogError, "Senkusha failed to send client MTU command");
    return err;
  }
  log_printf(senkusha->log, kLogInfo, "Senkusha sent initial client MTU command");

  err = wait_state(senkusha, senkusha->message_timeout_ms);
  if (err == ErrorCode::Canceled) return err;
  if (err == ErrorCode::Timeout) {
    log_printf(senkusha->log, kLogError, "Senkusha Client MTU Command from server receive timeout");
    return ErrorCode::Timeout;
  }
  if (err != ErrorCode::Success) {
    log_printf(senkusha->log, kLogError, "Senkusha failed to receive Client MTU command");
    return ErrorCode::Unknown;
  }

  // Allocated only once the console has answered, so the earlier returns have nothing to release.
  auto* ping = static_cast<uint8_t*>(malloc(kMtuPingBufferSize));
  if (ping == nullptr) return ErrorCode::Memory;
  memset(ping, 0, kPingFillOffset);
  // The fill starts again at its first letter at offset 26 and runs to the end, whatever length is
  // later sent. For example, byte 32 has index (32 - 26) % 6 = 0, the first letter once more.
  for (size_t i = kPingFillOffset; i < kMtuPingBufferSize; i++) ping[i] = kFill[(i - kPingFillOffset) % 6];

  MtuSearch search{MtuDirection::Out, 0, ping};
  uint32_t min = 0;
  uint32_t max = 0;
  // Starts at the inbound result as a likely size, but the upper bound stays 1454, so the outbound
  // MTU may come out larger than the inbound one.
  err = mtu_search(senkusha, &search, mtu_in, timeout_ms, &min, &max);
  // Freed before the result is examined, which covers success, failure and cancel with one call.
  free(ping);
  if (err != ErrorCode::Success) return err;
  log_printf(senkusha->log, kLogInfo, "Senkusha determined outbound MTU %u", min);

  // The console is told max (what failed), the stream uses min (what passed).
  log_printf(senkusha->log, kLogInfo, "Senkusha sending final Client MTU Command");
  set_state(senkusha, SenkushaState::DataAck);
  // If 1400 passed and 1401 did not, the console is sent 1401 and the caller gets 1400. This step
  // waits for the acknowledgement of the stored TSN, not for a reply message.
  err = send_client_mtu_command(senkusha, 2, max, false, mtu_in, &senkusha->data_ack_tsn);
  if (err == ErrorCode::Success) {
    err = wait_state(senkusha, senkusha->message_timeout_ms);
    if (err == ErrorCode::Timeout)
      log_printf(senkusha->log, kLogError, "Senkusha data ack for client MTU command receive timeout");
    else if (err != ErrorCode::Success && err != ErrorCode::Canceled)
      log_printf(senkusha->log, kLogError, "Senkusha failed to receive data ack for client MTU command");
  }
  if (err != ErrorCode::Success) {
    log_printf(senkusha->log, kLogError, "Senkusha failed to send client MTU command");
    return err;
  }
  *mtu_out = min;
  return ErrorCode::Success;
}

namespace {

// The timeout of the MTU tests: five round trips, at least 5 and at most 500 ms.
uint64_t mtu_test_timeout_ms(uint64_t rtt_us) {
  // 800 us gives 4 ms and is raised to 5; 20000 us gives 100 ms; 150000 us gives 750 ms and is cut
  // to 500. Both searches apply the value to every single attempt.
  uint64_t t = rtt_us * 5 / 1000;
  if (t < 5) t = 5;
  if (t > 500) t = 500;
  return t;
}

// Step 4 to 7 of the run: protocol version, BIG, BANG. With state_mutex held.
ErrorCode set_version(Senkusha* senkusha) {
  log_printf(senkusha->log, kLogInfo, "Setting takion versions");
  set_state(senkusha, SenkushaState::ProtocolRequestAck);
  StreamMessage msg = StreamMessage_init_zero;
  msg.type = kStreamMessageTakionProtocolRequest;
  msg.has_takion_protocol_request = true;
  // Lives on this function's stack. The encode callback reads it inside stream_message_encode, so
  // the pointer is not needed after that call.
  MsgUintList versions{};
  versions.values[0] = kBigClientVersion;
  versions.count = 1;
  msg.takion_protocol_request.supported_versions.funcs.encode = msg_encode_uint_list;
  msg.takion_protocol_request.supported_versions.arg = &versions;
  uint8_t buf[12];
  size_t size = 0;
  if (!stream_message_encode(&msg, buf, sizeof(buf), &size)) {
    log_printf(senkusha->log, kLogError, "Senkusha set version protobuf encoding failed");
    log_printf(senkusha->log, kLogError, "Senkusha failed to set takion version");
    return ErrorCode::Unknown;
  }
  // The TSN is not wanted: the console answers with a protocol request acknowledgement of its own,
  // which is what ends this state.
  ErrorCode err = takion_send_data(&senkusha->takion, kChunkFlagsWhole, kChannelControl, buf, size, nullptr);
  if (err != ErrorCode::Success) {
    log_printf(senkusha->log, kLogError, "Senkusha failed to set takion version");
    return err;
  }
  err = wait_state(senkusha, senkusha->message_timeout_ms);
  if (err == ErrorCode::Success || err == ErrorCode::Canceled) return err;
  if (err == ErrorCode::Timeout)
    log_printf(senkusha->log, kLogError, "Senkusha set takion version receive timeout");
  log_printf(senkusha->log, kLogError, "Senkusha didn't receive protocol request ack");
  return err;
}

ErrorCode send_big(Senkusha* senkusha) {
  log_printf(senkusha->log, kLogInfo, "Senkusha successfully set takion version");
  log_printf(senkusha->log, kLogInfo, "Senkusha sending big");
  // Set before the message is built; handle_message then accepts only a BANG and merely logs
  // anything else.
  set_state(senkusha, SenkushaState::Bang);
  StreamMessage msg = StreamMessage_init_zero;
  msg.type = kStreamMessageBig;
  msg.has_big = true;
  msg.big.client_version = kBigClientVersion;
  static const char kEmpty[] = "";
  msg.big.session_id.funcs.encode = msg_encode_cstring;
  msg.big.session_id.arg = const_cast<char*>(kEmpty);
  msg.big.launch_spec.funcs.encode = msg_encode_cstring;
  msg.big.launch_spec.arg = const_cast<char*>(kEmpty);
  msg.big.encrypted_key.funcs.encode = msg_encode_cstring;
  msg.big.encrypted_key.arg = const_cast<char*>(kEmpty);
  uint8_t buf[16];
  size_t size = 0;
  // Starts as a failure, so an encoding error leaves through the same branch as a failed send.
  ErrorCode err = ErrorCode::Unknown;
  if (!stream_message_encode(&msg, buf, sizeof(buf), &size)) {
    log_printf(senkusha->log, kLogError, "Senkusha big protobuf encoding failed");
  } else {
    err = takion_send_data(&senkusha->takion, kChunkFlagsWhole, kChannelControl, buf, size, nullptr);
  }
  if (err != ErrorCode::Success) {
    log_printf(senkusha->log, kLogError, "Senkusha failed to send big");
    return err;
  }
  err = wait_state(senkusha, senkusha->message_timeout_ms);
  if (err == ErrorCode::Success || err == ErrorCode::Canceled) return err;
  if (err == ErrorCode::Timeout) log_printf(senkusha->log, kLogError, "Senkusha bang receive timeout");
  log_printf(senkusha->log, kLogError, "Senkusha didn't receive bang");
  return err;
}

// A courtesy to the console: neither an encoding nor a send failure is reported to the caller, and
// no acknowledgement is awaited, because the run closes the connection right afterwards.
void send_disconnect(Senkusha* senkusha) {
  log_printf(senkusha->log, kLogInfo, "Senkusha is disconnecting");
  StreamMessage msg = StreamMessage_init_zero;
  msg.type = kStreamMessageDisconnect;
  msg.has_disconnect = true;
  static const char kReason[] = "Client Disconnecting";
  msg.disconnect.reason.funcs.encode = msg_encode_cstring;
  msg.disconnect.reason.arg = const_cast<char*>(kReason);
  uint8_t buf[32];
  size_t size = 0;
  if (!stream_message_encode(&msg, buf, sizeof(buf), &size)) {
    log_printf(senkusha->log, kLogError, "Senkusha disconnect protobuf encoding failed");
    return;
  }
  takion_send_data(&senkusha->takion, kChunkFlagsWhole, kChannelControl, buf, size, nullptr);
}

// The three tests after the BANG; the result is that of the last test run.
ErrorCode run_tests(Senkusha* senkusha, uint32_t* mtu_in_out, uint32_t* mtu_out_out, uint64_t* rtt_out) {
  log_printf(senkusha->log, kLogInfo, "Senkusha successfully received bang");
  uint64_t rtt_us = 0;
  // Has to come first, because the timeout of both MTU tests is derived from its result. The
  // outputs are filled as the tests pass: after a failed inbound test the round trip is already
  // set and both MTU values are untouched.
  ErrorCode err = run_ping_test(senkusha, &rtt_us);
  if (err != ErrorCode::Success) {
    log_printf(senkusha->log, kLogError, "Senkusha Ping Test failed");
    return err;
  }
  *rtt_out = rtt_us;

  const uint64_t timeout_ms = mtu_test_timeout_ms(rtt_us);
  uint32_t mtu_in = 0;
  err = run_mtu_in_test(senkusha, timeout_ms, &mtu_in);
  if (err != ErrorCode::Success) {
    log_printf(senkusha->log, kLogError, "Senkusha MTU in test failed");
    return err;
  }
  *mtu_in_out = mtu_in;

  err = senkusha_run_mtu_out_test(senkusha, mtu_in, timeout_ms, mtu_out_out);
  if (err != ErrorCode::Success) log_printf(senkusha->log, kLogError, "Senkusha MTU out test failed");
  return err;
}

// Steps 3 to 8 of the run, with state_mutex held and the Takion connecting.
ErrorCode run_connected(Senkusha* senkusha, uint32_t* mtu_in, uint32_t* mtu_out, uint64_t* rtt_us) {
  // The state was set to TakionConnect before the connection was started, so this waits for its
  // Connected event.
  ErrorCode err = wait_state(senkusha, senkusha->connect_timeout_ms);
  if (err != ErrorCode::Success) {
    if (err == ErrorCode::Canceled) return err;
    if (err == ErrorCode::Timeout) log_printf(senkusha->log, kLogError, "Senkusha connect timeout");
    log_printf(senkusha->log, kLogError, "Senkusha Takion connect failed");
    return err;
  }
  err = set_version(senkusha);
  if (err != ErrorCode::Success) return err;
  err = send_big(senkusha);
  if (err != ErrorCode::Success) return err;

  err = run_tests(senkusha, mtu_in, mtu_out, rtt_us);
  // Sent however the tests ended, also after a stop. Failures before the BANG return earlier
  // without it, and senkusha_run then just closes the connection.
  send_disconnect(senkusha);
  // The result of the tests is what counts; the disconnect cannot change it.
  return err;
}

// What the probe makes of one data event, with state_mutex held.
void handle_message(Senkusha* senkusha, const StreamMessage& msg) {
  switch (senkusha->state) {
    case SenkushaState::MtuOut:
      if (msg.type == kStreamMessageSenkusha && msg.has_senkusha &&
          msg.senkusha.command == kCommandClientMtu && msg.senkusha.has_client_mtu_command) {
        if (msg.senkusha.client_mtu_command.id == senkusha->mtu_id) {
          log_printf(senkusha->log, kLogInfo, "Senkusha received expected Client MTU Command");
          senkusha->state_finished = true;
          cond_signal(&senkusha->state_cond);
          return;
        }
      } else if (msg.type == kStreamMessageSenkusha && msg.has_senkusha &&
                 msg.senkusha.command == kCommandMtu) {
        // An MTU command arriving in this state is dropped without an error line. A client MTU
        // command with the wrong id does not return here and reaches the error below.
        return;
      }
      log_printf(senkusha->log, kLogError,
                 "Senkusha expected Client MTU Command with matching id but received something else");
      return;
    case SenkushaState::ProtocolRequestAck:
      if (msg.type == kStreamMessageTakionProtocolRequestAck && msg.has_takion_protocol_request_ack) {
        senkusha->state_finished = true;
        cond_signal(&senkusha->state_cond);
      } else {
        log_printf(senkusha->log, kLogError,
                   "Senkusha expected protocol request ack but received something else");
      }
      return;
    case SenkushaState::Bang:
      if (msg.type == kStreamMessageBang && msg.has_bang) {
        senkusha->state_finished = true;
        cond_signal(&senkusha->state_cond);
      } else {
        log_printf(senkusha->log, kLogError, "Senkusha expected bang payload but received something else");
      }
      return;
    // In the remaining states messages are ignored, because those waits are ended by AV packets,
    // acknowledgements or the connection event.
    default:
      return;
  }
}

// What the probe makes of one AV packet received at now_us, with state_mutex held.
void handle_av(Senkusha* senkusha, const TakionAvPacket* packet, uint64_t now_us) {
  if (senkusha->state == SenkushaState::MtuIn) {
    // The console answers an inbound request with a video packet whose frame index repeats the
    // request id, so an answer to an earlier attempt does not match.
    if (packet->is_video && packet->frame_index == senkusha->mtu_id) {
      senkusha->state_finished = true;
      cond_signal(&senkusha->state_cond);
    } else {
      log_printf(senkusha->log, kLogWarning,
                 "Senkusha received invalid MTU response %u, size: %#llx, is video: %d", packet->frame_index,
                 static_cast<unsigned long long>(packet->data_size), packet->is_video ? 1 : 0);
    }
    return;
  }
  // AV packets outside the two measuring states are dropped without a log line.
  if (senkusha->state != SenkushaState::Pong) return;
  // The size check belongs to this condition because the tag is read only when it holds; a shorter
  // payload never gets as far as read_be32.
  const bool indices_match = !packet->is_video && packet->frame_index == senkusha->pong_frame_index &&
                             packet->unit_index == senkusha->pong_unit_index &&
                             packet->data_size >= kPongMinPayload;
  if (indices_match && read_be32(packet->data + kPongTagOffset) == senkusha->ping_tag) {
    senkusha->pong_time_us = now_us;
    senkusha->state_finished = true;
    cond_signal(&senkusha->state_cond);
  } else if (indices_match) {
    log_printf(senkusha->log, kLogWarning, "Senkusha received Pong with invalid tag");
  } else {
    log_printf(senkusha->log, kLogWarning, "Senkusha received invalid Pong %u/%u, size: %#llx",
               packet->frame_index, packet->unit_index, static_cast<unsigned long long>(packet->data_size));
  }
}

}  // namespace

// Keeps the address and log pointers without copying what they point to, so both must outlive the
// record. On failure nothing is left to release, and senkusha_fini must not be called.
ErrorCode senkusha_init(Senkusha* senkusha, const addrinfo* console_address, const Log* log) {
  senkusha->console_address = console_address;
  senkusha->log = log;
  ErrorCode err = mutex_init(&senkusha->state_mutex, false);
  if (err != ErrorCode::Success) return err;
  err = cond_init(&senkusha->state_cond);
  if (err != ErrorCode::Success) {
    mutex_fini(&senkusha->state_mutex);
    return err;
  }
  senkusha->state = SenkushaState::Idle;
  senkusha->state_finished = false;
  senkusha->should_stop = false;
  senkusha->data_ack_tsn = 0;
  senkusha->pong_time_us = 0;
  senkusha->pong_frame_index = 0;
  senkusha->pong_unit_index = 0;
  senkusha->ping_tag = 0;
  senkusha->mtu_id = 0;
  senkusha->takion.key_state = KeyState{};
  // The waits read these fields and not the constants, so a caller can change them between init
  // and run.
  senkusha->connect_timeout_ms = kSenkushaConnectTimeoutMs;
  senkusha->message_timeout_ms = kSenkushaMessageTimeoutMs;
  senkusha->ping_timeout_ms = kSenkushaPingTimeoutMs;
  senkusha->takion_handshake_timeout_ms = kTakionHandshakeTimeoutMs;
  return ErrorCode::Success;
}

// Only after senkusha_run has returned and when no other thread can still call senkusha_stop,
// since both use the mutex and the condition destroyed here.
void senkusha_fini(Senkusha* senkusha) {
  cond_fini(&senkusha->state_cond);
  mutex_fini(&senkusha->state_mutex);
}

// May be called from another thread. While the run is sending it holds the mutex, so this blocks
// until the run next waits or ends.
void senkusha_stop(Senkusha* senkusha) {
  mutex_lock(&senkusha->state_mutex);
  // Nothing but senkusha_init clears the flag, so a stop given before the run makes it return
  // Canceled at once, and a stopped record cannot run again without a new init.
  senkusha->should_stop = true;
  cond_signal(&senkusha->state_cond);
  mutex_unlock(&senkusha->state_mutex);
}

// Without a handed-over socket it connects to the console's address on kSenkushaPort; with one,
// the address is neither needed nor checked. The outputs are valid as a set only on Success. The
// calling thread is blocked for the whole measurement.
ErrorCode senkusha_run(Senkusha* senkusha, uint32_t* mtu_in, uint32_t* mtu_out, uint64_t* rtt_us,
                       const int* handed_over_sock) {
  ErrorCode err = mutex_lock(&senkusha->state_mutex);
  if (err != ErrorCode::Success) return err;
  if (senkusha->should_stop) {
    mutex_unlock(&senkusha->state_mutex);
    return ErrorCode::Canceled;
  }

  TakionConnectInfo info{};
  info.log = senkusha->log;
  sockaddr* sa = nullptr;
  if (handed_over_sock == nullptr) {
    const addrinfo* ai = senkusha->console_address;
    if (ai == nullptr || ai->ai_addr == nullptr) {
      log_printf(senkusha->log, kLogError, "Senkusha connect failed");
      mutex_unlock(&senkusha->state_mutex);
      return ErrorCode::Uninitialized;
    }
    socklen_t sa_len = 0;
    // Returns an allocated address carrying the port, owned by this function until the connect
    // call is over.
    sa = console_address_with_port(ai, kSenkushaPort, &sa_len);
    if (sa == nullptr) {
      mutex_unlock(&senkusha->state_mutex);
      return ErrorCode::Memory;
    }
    info.sa = sa;
    info.sa_len = sa_len;
  }
  // The outbound search depends on this: if datagrams could be fragmented, an oversized ping would
  // arrive in pieces and pass as if it fitted.
  info.ip_dontfrag = true;
  info.cb = senkusha_takion_cb;
  info.cb_user = senkusha;
  info.stream_flags = 0;
  info.enable_crypt = false;
  info.protocol_version = kSenkushaTakionVersion;
  // A socket opened for this run is closed with the connection; a handed-over one stays open for
  // its owner.
  info.close_socket = handed_over_sock == nullptr;
  info.handshake_timeout_ms = senkusha->takion_handshake_timeout_ms;

  // Set before connecting, and with the mutex held, so a Connected event that comes at once finds
  // the right state and is recorded when run_connected starts to wait.
  set_state(senkusha, SenkushaState::TakionConnect);
  err = takion_connect(&senkusha->takion, &info, handed_over_sock);
  // One call serves success and failure; with a handed-over socket the pointer is null and free
  // does nothing.
  free(sa);
  if (err != ErrorCode::Success) {
    log_printf(senkusha->log, kLogError, "Senkusha connect failed");
    mutex_unlock(&senkusha->state_mutex);
    return err;
  }

  err = run_connected(senkusha, mtu_in, mtu_out, rtt_us);

  // Released before the close, so that a callback still waiting for the mutex can finish while the
  // connection is taken down.
  mutex_unlock(&senkusha->state_mutex);
  takion_close(&senkusha->takion);
  log_printf(senkusha->log, kLogInfo, "Senkusha closed takion");
  return err;
}

// Receives the connection's events and takes state_mutex itself, so it must not be called with the
// mutex held. It only records answers and signals; the decisions are made by the waiting run.
void senkusha_takion_cb(TakionEvent* event, void* user) {
  auto* senkusha = static_cast<Senkusha*>(user);
  switch (event->type) {
    case TakionEventType::Connected:
    case TakionEventType::Disconnect:
      mutex_lock(&senkusha->state_mutex);
      // Outside the connecting state these two events change nothing here; a connection lost later
      // shows up as failed sends or expired waits.
      if (senkusha->state == SenkushaState::TakionConnect) {
        senkusha->state_finished = event->type == TakionEventType::Connected;
        cond_signal(&senkusha->state_cond);
      }
      mutex_unlock(&senkusha->state_mutex);
      return;
    case TakionEventType::Data: {
      if (event->data.data_type != 0) return;
      StreamMessage msg = StreamMessage_init_zero;
      // Decoded before the mutex is taken, so the run is not held up by the parsing, and a message
      // that cannot be decoded never reaches the state.
      if (!stream_message_decode(&msg, event->data.buf, event->data.buf_size)) {
        log_printf(senkusha->log, kLogError, "Senkusha failed to decode data protobuf");
        return;
      }
      mutex_lock(&senkusha->state_mutex);
      handle_message(senkusha, msg);
      mutex_unlock(&senkusha->state_mutex);
      return;
    }
    case TakionEventType::DataAck:
      mutex_lock(&senkusha->state_mutex);
      // The exact TSN is required, because messages sent without keeping their number may be
      // acknowledged during this state too.
      if (senkusha->state == SenkushaState::DataAck && event->data_ack.seq_num == senkusha->data_ack_tsn) {
        senkusha->state_finished = true;
        cond_signal(&senkusha->state_cond);
      }
      mutex_unlock(&senkusha->state_mutex);
      return;
    case TakionEventType::Av: {
      // Read before the mutex is requested: the run may hold it, and that delay must not count
      // towards the round trip.
      const uint64_t now_us = time_now_monotonic_us();
      mutex_lock(&senkusha->state_mutex);
      handle_av(senkusha, event->av, now_us);
      mutex_unlock(&senkusha->state_mutex);
      return;
    }
  }
}

}  // namespace core
