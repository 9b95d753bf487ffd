// Takion receive dispatch: MAC checks, postponed AV packets, the AV reorder queue with its 8 ms
// gap time-out, DATA chunks in TSN order with their acknowledgements, and DATA_ACKs.
#include "console_link/core/takion/takion_receive.h"

#include <cstdlib>
#include <cstring>

#include "console_link/core/base/cond.h"
#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/takion/takion_message.h"
#include "console_link/core/takion/takion_packet.h"
#include "console_link/core/takion/takion_packet_mac.h"
#include "console_link/core/takion/takion_send.h"

namespace core {
namespace {

constexpr uint64_t kDataQueueSizeExp = 4;  // 16 TSNs
constexpr uint64_t kAvQueueSizeExp = 8;    // 256 packet indices
// A body must be longer than this, because the data-type byte follows these eight bytes.
constexpr size_t kDataChunkMinBody = 8;    // TSN, channel and two zero bytes
constexpr size_t kDataAckBodySize = 12;
// The chunk body starts at byte 17, and the data type follows its first 8 bytes: 17 + 8 = 25.
constexpr size_t kDataTypeOffset = 25;
constexpr size_t kDataPayloadOffset = 26;

// One DATA chunk waiting for its turn in the data queue.
struct DataEntry {
  // Owned by the entry and freed together with it. payload points into this buffer and is never
  // freed on its own.
  uint8_t* packet_buf;
  size_t packet_size;
  uint8_t type_b;
  uint8_t* payload;  // the chunk body from the TSN on
  size_t payload_size;
  uint16_t channel;
};

// One video packet waiting in the AV queue.
struct AvEntry {
  uint8_t* packet_buf;
  size_t packet_size;
  // The data pointer inside refers to packet_buf, so the buffer must live until the packet has
  // been delivered.
  TakionAvPacket packet;
};

// Set as the data queue's drop callback. The queue holds the last pointer to the entry, so both
// the datagram and the entry are freed here.
void drop_data_entry(uint64_t seq_num, void* elem, void* user) {
  auto* takion = static_cast<Takion*>(user);
  auto* entry = static_cast<DataEntry*>(elem);
  log_printf(takion->log, kLogError, "Takion dropping data with seq num %#llx",
             static_cast<unsigned long long>(seq_num));
  free(entry->packet_buf);
  free(entry);
}

void drop_av_entry(uint64_t seq_num, void* elem, void* user) {
  auto* takion = static_cast<Takion*>(user);
  auto* entry = static_cast<AvEntry*>(elem);
  log_printf(takion->log, kLogDebug, "Takion dropping AV packet with index %#llx",
             static_cast<unsigned long long>(seq_num));
  free(entry->packet_buf);
  free(entry);
}

// The callback runs before this returns, and both callers free the datagram right afterwards. A
// receiver of the event must copy whatever it wants to keep.
void send_av_event(Takion* takion, TakionAvPacket* packet) {
  TakionEvent event{};
  event.type = TakionEventType::Av;
  event.av = packet;
  takion_send_event(takion, &event);
}

// Takes over buf on every path: it is either stored for takion_flush_postponed_packets or freed
// here. The array is allocated at the first postponed packet, so a stream that never needs it pays
// nothing.
void postpone(Takion* takion, uint8_t* buf, size_t buf_size) {
  if (takion->postponed_packets == nullptr) {
    takion->postponed_packets =
        static_cast<TakionPostponedPacket*>(calloc(kTakionPostponeCapacity, sizeof(TakionPostponedPacket)));
    if (takion->postponed_packets == nullptr) {
      free(buf);
      return;
    }
    takion->postponed_packets_size = kTakionPostponeCapacity;
    takion->postponed_packets_count = 0;
  }
  // When the array is full the new packet is lost and the older ones stay.
  if (takion->postponed_packets_count >= takion->postponed_packets_size) {
    log_printf(takion->log, kLogError, "Should postpone a packet, but there is no space left");
    free(buf);
    return;
  }
  log_printf(takion->log, kLogInfo, "Postpone packet of size %#llx",
             static_cast<unsigned long long>(buf_size));
  takion->postponed_packets[takion->postponed_packets_count++] = {buf, buf_size};
}

void handle_av(Takion* takion, uint8_t* buf, size_t buf_size) {
  // With encryption on, AV packets can arrive before the console's cipher is set, and
  // takion_verify_packet_mac lets them through unchecked. They are held back until the flush sends
  // them through the whole path again.
  if (takion->enable_crypt && takion->gkcrypt_remote.load(std::memory_order_acquire) == nullptr) {
    postpone(takion, buf, buf_size);
    return;
  }
  const bool is_video = (buf[0] & kTakionPacketTypeMask) == static_cast<uint8_t>(TakionPacketType::Video);
  // Unwanted video is dropped before parsing, so it never creates or fills the reorder queue.
  if (is_video && (takion->stream_flags & kTakionStreamFlagNoVideo) != 0) {
    free(buf);
    return;
  }
  TakionAvPacket packet;
  ErrorCode err = takion->av_parser(&packet, &takion->key_state, buf, buf_size);
  if (err != ErrorCode::Success) {
    if (err == ErrorCode::BufTooSmall)
      log_printf(takion->log, kLogError, "Takion received AV packet that was too small");
    free(buf);
    return;
  }
  // Audio and haptics skip the reorder queue and are delivered in the order they arrive.
  if (!is_video) {
    // Haptics share the audio packet type, so they must pass even when the stream has audio
    // switched off.
    if ((takion->stream_flags & kTakionStreamFlagNoAudio) == 0 || packet.is_haptics)
      send_av_event(takion, &packet);
    free(buf);
    return;
  }

  if (!takion->av_queue_created) {
    // The queue starts at the index the first unit of this frame would have, so earlier units that
    // arrive late still fit. Index 105 with unit 3 gives 102, and index 1 with unit 3 wraps to
    // 65534, hence the cast to 16 bits.
    const auto begin = static_cast<uint16_t>(packet.packet_index - packet.unit_index);
    // Without a queue the packet is delivered as it came. av_queue_created stays false, so the
    // next video packet tries to create the queue again.
    if (reorder_queue_init_16(&takion->av_queue, kAvQueueSizeExp, begin) != ErrorCode::Success) {
      send_av_event(takion, &packet);
      free(buf);
      return;
    }
    takion->av_queue.drop_strategy = ReorderQueueDropStrategy::Begin;
    takion->av_queue.drop_cb = drop_av_entry;
    takion->av_queue.drop_cb_user = takion;
    takion->av_queue_created = true;
    takion->av_reorder_timer_us = 0;
    takion->av_reorder_noted_begin = begin;
  }
  auto* entry = static_cast<AvEntry*>(malloc(sizeof(AvEntry)));
  if (entry == nullptr) {
    free(buf);
    return;
  }
  *entry = {buf, buf_size, packet};
  // From here on the queue owns the entry and its datagram, and neither is used again in this
  // function.
  reorder_queue_push(&takion->av_queue, packet.packet_index, entry);
  // The new packet may close the gap at the front, so delivery is tried at once.
  takion_flush_av_queue(takion);
}

void send_data_ack(Takion* takion, uint32_t seq_num) {
  uint64_t key_pos = 0;
  // An acknowledgement consumes key position by its whole length: 29 + 29 % 16 = 42. Without a
  // reserved position nothing is sent.
  if (takion_reserve_key_pos(takion, takion_key_pos_consumed(kTakionDataAckPacketSize), &key_pos, nullptr) !=
      ErrorCode::Success) {
    return;
  }
  uint8_t buf[kTakionDataAckPacketSize];
  takion_format_data_ack(buf, takion->tag_remote.load(std::memory_order_acquire), key_pos, seq_num);
  takion_send_with_mac(takion, buf, sizeof(buf), key_pos);
}

void handle_data(Takion* takion, uint8_t* buf, size_t buf_size, uint8_t type_b, size_t body_size) {
  // An unexpected flag value is only logged, and the chunk is still processed.
  if (type_b != kTakionDataFlagComplete) {
    log_printf(takion->log, kLogWarning, "Takion received data with type_b = %#x (was expecting %#x)",
               static_cast<unsigned>(type_b), static_cast<unsigned>(kTakionDataFlagComplete));
  }
  // At least 9 body bytes are required, which makes the datagram at least 26 bytes long. The
  // data-type byte at 25 can then be read, and packet_size - 26 below cannot wrap; an empty
  // payload gives 0.
  if (body_size <= kDataChunkMinBody) {
    log_printf(takion->log, kLogError, "Takion received data with a size less than the header size");
    free(buf);
    return;
  }
  auto* entry = static_cast<DataEntry*>(malloc(sizeof(DataEntry)));
  if (entry == nullptr) {
    free(buf);
    return;
  }
  uint8_t* body = buf + kTakionChunkBodyOffset;
  *entry = {buf, buf_size, type_b, body, body_size, read_be16(body + 4)};
  // The chunk is queued by its TSN, and the loop below delivers whatever has become contiguous. If
  // 11 and 12 are waiting and 10 arrives, three events go out, followed by one acknowledgement for
  // 12.
  reorder_queue_push(&takion->data_queue, read_be32(body), entry);

  bool pulled = false;
  uint64_t last_seq_num = 0;
  uint64_t seq_num = 0;
  void* elem = nullptr;
  while (reorder_queue_pull(&takion->data_queue, &seq_num, &elem)) {
    // Set for each pulled chunk, so one with an unexpected data type is also covered by the
    // acknowledgement although it raises no event.
    pulled = true;
    last_seq_num = seq_num;
    auto* ready = static_cast<DataEntry*>(elem);
    const uint16_t zero = read_be16(ready->payload + 6);
    if (zero != 0) {
      log_printf(takion->log, kLogWarning, "Takion received data with unexpected nonzero %#x at buf+6",
                 static_cast<unsigned>(zero));
    }
    const uint8_t data_type = ready->packet_buf[kDataTypeOffset];
    // Protobuf messages, rumble, pad info and trigger effects.
    if (data_type == 0 || data_type == 7 || data_type == 9 || data_type == 11) {
      TakionEvent event{};
      event.type = TakionEventType::Data;
      event.data.data_type = data_type;
      // Points into packet_buf, which is freed at the end of this round.
      event.data.buf = ready->packet_buf + kDataPayloadOffset;
      event.data.buf_size = ready->packet_size - kDataPayloadOffset;
      takion_send_event(takion, &event);
    } else {
      log_printf(takion->log, kLogWarning, "Takion received data with unexpected data type %#x",
                 static_cast<unsigned>(data_type));
      log_hexdump(takion->log, kLogWarning, ready->packet_buf, ready->packet_size);
    }
    free(ready->packet_buf);
    free(ready);
  }
  // A chunk that completes nothing (a gap before it, a duplicate) is not acknowledged.
  if (pulled) send_data_ack(takion, static_cast<uint32_t>(last_seq_num));
}

void handle_data_ack(Takion* takion, uint8_t* buf, size_t body_size) {
  if (body_size != kDataAckBodySize) {
    log_printf(takion->log, kLogError, "Takion received data ack with size %zx != %#x", body_size,
               static_cast<unsigned>(kDataAckBodySize));
    free(buf);
    return;
  }
  const uint8_t* body = buf + kTakionChunkBodyOffset;
  const uint32_t cumulative_seq_num = read_be32(body);
  const uint32_t a_rwnd = read_be32(body + 4);
  const uint16_t gap_ack_blocks_count = read_be16(body + 8);
  const uint16_t dup_tsns_count = read_be16(body + 10);
  // Everything needed is in locals by now, so the buffer can go before the early returns below.
  free(buf);
  // The body is exactly 12 bytes and has no room for gap blocks, so a nonzero count discards the
  // whole acknowledgement. A nonzero duplicate count is only logged.
  if (gap_ack_blocks_count != 0) {
    log_printf(takion->log, kLogWarning, "Takion received data ack with invalid gap_ack_blocks_count");
    return;
  }
  if (dup_tsns_count != 0) {
    log_printf(takion->log, kLogWarning, "Takion received data ack with nonzero dup_tsns_count %#x",
               static_cast<unsigned>(dup_tsns_count));
  }
  log_printf(
      takion->log, kLogVerbose,
      "Takion received data ack with cumulative_seq_num = %#x, a_rwnd = %#x, gap_ack_blocks_count = %#x, "
      "dup_tsns_count = %#x",
      cumulative_seq_num, a_rwnd, static_cast<unsigned>(gap_ack_blocks_count),
      static_cast<unsigned>(dup_tsns_count));

  // One acknowledgement can release several packets, and takion_send_buffer_ack is given no array
  // size. The array therefore has a slot for each packet the buffer can hold.
  uint32_t acked[kTakionSendBufferCapacity];
  size_t acked_count = 0;
  if (takion->send_buffer.packets_size > kTakionSendBufferCapacity) return;  // no room to list them
  if (takion_send_buffer_ack(&takion->send_buffer, cumulative_seq_num, acked, &acked_count) !=
      ErrorCode::Success) {
    return;
  }
  // Each released packet gets an event of its own, with its own sequence number.
  for (size_t i = 0; i < acked_count; i++) {
    TakionEvent event{};
    event.type = TakionEventType::DataAck;
    event.data_ack.seq_num = acked[i];
    takion_send_event(takion, &event);
  }
}

void handle_message(Takion* takion, uint8_t* buf, size_t buf_size) {
  // Tag, MAC, key position and chunk header take 17 bytes, and all the reads below up to the chunk
  // flags rely on them.
  if (buf_size < kTakionChunkBodyOffset) {
    log_printf(takion->log, kLogError, "Takion message received that is too short");
    free(buf);
    return;
  }
  // This only widens the 32-bit field to 64 bits. The key state moves at the commit below, after
  // the tag and the length have been checked.
  const uint64_t key_pos =
      key_state_request_pos(&takion->key_state, read_be32(buf + kTakionMessageKeyPosOffset), false);
  if (read_be32(buf + kTakionMessageTagOffset) != takion->tag_local) {
    log_printf(takion->log, kLogError, "Takion received message tag mismatch");
    free(buf);
    return;
  }
  // The chunk length leaves out the 13 bytes in front of the chunk, so a datagram of 29 bytes must
  // carry 16 here.
  const uint16_t chunk_length = read_be16(buf + kTakionMessageChunkOffset + 2);
  if (buf_size != size_t{chunk_length} + kTakionMessageChunkOffset) {
    log_printf(takion->log, kLogError, "Takion received message payload size mismatch");
    free(buf);
    return;
  }
  // Only a message that passed the checks moves the key state: before the console's cipher exists
  // the tag and the size are all that tell a forged datagram from the console's.
  key_state_commit(&takion->key_state, key_pos);
  // buf_size > 16 and the size matches, so the chunk length covers at least its own header.
  const size_t body_size = chunk_length - kTakionChunkHeaderSize;
  const uint8_t chunk_type = buf[kTakionMessageChunkOffset];
  const uint8_t chunk_flags = buf[kTakionMessageChunkOffset + 1];
  // Each branch takes over buf. INIT_ACK and COOKIE_ACK have no case here and end in the default
  // branch.
  switch (static_cast<TakionChunkType>(chunk_type)) {
    case TakionChunkType::Data:
      handle_data(takion, buf, buf_size, chunk_flags, body_size);
      return;
    case TakionChunkType::DataAck:
      handle_data_ack(takion, buf, body_size);
      return;
    default:
      log_printf(takion->log, kLogWarning, "Takion received message with unknown chunk type = %#x",
                 static_cast<unsigned>(chunk_type));
      free(buf);
      return;
  }
}

}  // namespace

// The console's first TSN is expected to equal its tag, so tag_remote must be set before this
// call. handle_data pushes into this queue without testing for it, so this must also succeed
// before messages are dispatched.
ErrorCode takion_receive_init(Takion* takion) {
  ErrorCode err = reorder_queue_init_32(&takion->data_queue, kDataQueueSizeExp,
                                        takion->tag_remote.load(std::memory_order_acquire));
  if (err != ErrorCode::Success) return err;
  takion->data_queue.drop_strategy = ReorderQueueDropStrategy::End;
  takion->data_queue.drop_cb = drop_data_entry;
  takion->data_queue.drop_cb_user = takion;
  // Set only after the queue has been built, because takion_receive_fini and
  // takion_reverify_data_queue go by this flag.
  takion->data_queue_created = true;
  return ErrorCode::Success;
}

// Works after a partial start as well: the flags guard the queues, and the postponed array is
// either null with a count of 0 or filled up to its count. Resetting all of them makes a second
// call do nothing.
void takion_receive_fini(Takion* takion) {
  if (takion->av_queue_created) {
    reorder_queue_fini(&takion->av_queue);
    takion->av_queue_created = false;
  }
  if (takion->data_queue_created) {
    reorder_queue_fini(&takion->data_queue);
    takion->data_queue_created = false;
  }
  for (size_t i = 0; i < takion->postponed_packets_count; i++) free(takion->postponed_packets[i].buf);
  free(takion->postponed_packets);
  takion->postponed_packets = nullptr;
  takion->postponed_packets_size = 0;
  takion->postponed_packets_count = 0;
}

// Calls the callback directly on the calling thread. With no callback set the event is lost.
void takion_send_event(Takion* takion, TakionEvent* event) {
  if (takion->cb != nullptr) takion->cb(event, takion->cb_user);
}

// Success also means that no console cipher is set yet and nothing was checked. Data chunks queued
// in that state are checked later by takion_reverify_data_queue.
ErrorCode takion_verify_packet_mac(Takion* takion, uint8_t* buf, size_t buf_size) {
  GKCrypt* remote = takion->gkcrypt_remote.load(std::memory_order_acquire);
  if (remote == nullptr) return ErrorCode::Success;
  TakionAuthFields fields{};
  ErrorCode err = ErrorCode::Success;
  if (buf_size == 0) {
    err = ErrorCode::BufTooSmall;
  } else if (!takion_auth_fields(buf[0] & kTakionPacketTypeMask, &fields)) {
    err = ErrorCode::InvalidData;
  } else if (buf_size < fields.key_pos_offset + 4) {
    err = ErrorCode::BufTooSmall;
  }
  if (err != ErrorCode::Success) {
    log_printf(takion->log, kLogError, "Takion failed to pull key_pos out of received packet");
    return err;
  }
  const uint64_t key_pos =
      key_state_request_pos(&takion->key_state, read_be32(buf + fields.key_pos_offset), false);
  uint8_t computed[kTakionMacSize];
  uint8_t received[kTakionMacSize];
  // This overwrites the MAC field in buf with the computed value, so the comparison below uses the
  // two copies. After a match the field holds the same bytes as before, so the datagram can be
  // verified again.
  err = takion_compute_received_packet_mac(remote, buf, buf_size, key_pos, computed, received);
  if (err != ErrorCode::Success) {
    log_printf(takion->log, kLogError, "Takion failed to calculate mac for received packet");
    return err;
  }
  if (memcmp(computed, received, kTakionMacSize) != 0) {
    log_printf(takion->log, kLogError, "Takion packet MAC mismatch for packet type %#x with key_pos %#llx",
               static_cast<unsigned>(buf[0] & kTakionPacketTypeMask),
               static_cast<unsigned long long>(key_pos));
    // The dumps stay below the levels a streaming host logs: forged traffic must not flood it.
    log_hexdump(takion->log, kLogDebug, buf, buf_size);
    log_printf(takion->log, kLogVerbose, "GMAC:");
    // The received MAC is dumped separately because buf now carries the computed one.
    log_hexdump(takion->log, kLogDebug, received, sizeof(received));
    log_printf(takion->log, kLogVerbose, "GMAC expected:");
    log_hexdump(takion->log, kLogDebug, computed, sizeof(computed));
    return ErrorCode::InvalidMac;
  }
  // Only a datagram that matched moves the key state and the GMAC key.
  key_state_commit(&takion->key_state, key_pos);
  gkcrypt_gmac_confirm(remote, key_pos);
  return ErrorCode::Success;
}

// Takes over buf, which must come from malloc: every path frees it or passes it on to a handler
// that does. An empty datagram is rejected before byte 0 is read.
void takion_handle_packet(Takion* takion, uint8_t* buf, size_t buf_size) {
  if (buf_size == 0 || takion_verify_packet_mac(takion, buf, buf_size) != ErrorCode::Success) {
    free(buf);
    return;
  }
  const uint8_t type = buf[0] & kTakionPacketTypeMask;
  // Once a console cipher is set, the feedback types fail the MAC step above, so they reach the
  // default branch only before that.
  switch (static_cast<TakionPacketType>(type)) {
    case TakionPacketType::Video:
    case TakionPacketType::Audio:
      handle_av(takion, buf, buf_size);
      return;
    case TakionPacketType::Control:
      handle_message(takion, buf, buf_size);
      return;
    default:
      log_printf(takion->log, kLogWarning, "Takion packet with unknown type %#x received",
                 static_cast<unsigned>(type));
      log_hexdump(takion->log, kLogWarning, buf, buf_size);
      free(buf);
      return;
  }
}

// Delivers what is contiguous at the front of the queue, then watches the gap behind it. A first
// look at a gap starts the timer, and a later call past the time-out skips the gap and goes round
// again to deliver what follows.
void takion_flush_av_queue(Takion* takion) {
  ReorderQueue* queue = &takion->av_queue;
  // Read once for the whole call, so a second gap found after a skip starts its own full wait from
  // this moment.
  const uint64_t now = time_now_monotonic_us();
  while (true) {
    bool pulled = false;
    uint64_t seq_num = 0;
    void* elem = nullptr;
    while (reorder_queue_pull(queue, &seq_num, &elem)) {
      auto* entry = static_cast<AvEntry*>(elem);
      send_av_event(takion, &entry->packet);
      free(entry->packet_buf);
      free(entry);
      pulled = true;
    }
    // A delivery ends the current wait, so whatever gap comes next is timed from the start.
    if (pulled) takion->av_reorder_timer_us = 0;
    if (queue->count == 0) return;

    const auto begin = static_cast<uint16_t>(queue->begin);
    // 0 stands for no wait running.
    if (takion->av_reorder_timer_us == 0) {
      takion->av_reorder_timer_us = now;
      takion->av_reorder_noted_begin = begin;
      return;
    }
    // Deliveries reset the timer, so begin can differ here only if it moved outside this loop. A
    // move forward keeps the running timer, while any other change starts the wait anew.
    if (begin != takion->av_reorder_noted_begin) {
      if (seq_num_16_after(begin, takion->av_reorder_noted_begin)) {
        takion->av_reorder_noted_begin = begin;
      } else {
        takion->av_reorder_timer_us = now;
        takion->av_reorder_noted_begin = begin;
        return;
      }
    }
    // A gap exactly as old as the limit still waits.
    if (now - takion->av_reorder_timer_us <= kTakionAvReorderTimeoutUs) return;

    // Waited long enough: skip the gap up to the first packet that is there.
    uint64_t missing = 0;
    // The count spans the window with its gaps, not just the packets held. With begin 100, packets
    // 100 and 101 missing and 102 present, the count is 3 and missing ends at 2.
    uint64_t first = 0;
    while (missing < queue->count && !reorder_queue_peek(queue, missing, &first, &elem)) missing++;
    if (missing == queue->count) {
      // Nothing held at all: the window is only gaps.
      queue->begin = queue->seq_num_add(queue->begin, missing);
      queue->count = 0;
      takion->av_reorder_timer_us = 0;
      return;
    }
    log_printf(takion->log, kLogDebug,
               "Takion AV reorder timeout: skipping %llu missing packet(s) before %#llx",
               static_cast<unsigned long long>(missing), static_cast<unsigned long long>(first));
    // begin and count move by the same number, so the end of the window stays put: begin 100 with
    // count 3 becomes begin 102 with count 1.
    queue->begin = queue->seq_num_add(queue->begin, missing);
    queue->count -= missing;
    // The loop now goes back to pull the packet that has become the front.
    takion->av_reorder_timer_us = 0;
  }
}

uint64_t takion_av_reorder_wait_ms(const Takion* takion, uint64_t now_us) {
  // No gap is being timed, so there is no deadline to wake up for.
  if (takion->av_reorder_timer_us == 0) return kWaitForever;
  const uint64_t deadline_us = takion->av_reorder_timer_us + kTakionAvReorderTimeoutUs;
  if (now_us >= deadline_us) return 0;
  // Rounded up so the caller does not wake before the deadline: 1 µs left gives 1 ms, and 1001 µs
  // gives 2 ms. Rounding down would turn the last fraction into waits of 0.
  return (deadline_us - now_us + 999) / 1000;
}

// Call this after gkcrypt_remote has been set. Before that, takion_verify_packet_mac reports
// Success for each packet and nothing would be dropped.
void takion_reverify_data_queue(Takion* takion) {
  if (!takion->data_queue_created) return;
  ReorderQueue* queue = &takion->data_queue;
  log_printf(takion->log, kLogInfo, "Crypt has become available. Re-checking MACs of %llu packets",
             static_cast<unsigned long long>(queue->count));
  for (uint64_t offset = 0; offset < queue->count; offset++) {
    uint64_t seq_num = 0;
    void* elem = nullptr;
    // Offsets that are gaps hold no entry and are skipped.
    if (!reorder_queue_peek(queue, offset, &seq_num, &elem)) continue;
    auto* entry = static_cast<DataEntry*>(elem);
    if (takion_verify_packet_mac(takion, entry->packet_buf, entry->packet_size) != ErrorCode::Success) {
      log_printf(takion->log, kLogWarning, "Found an invalid MAC");
      // The entry goes back to the queue to be discarded and must not be used after this.
      reorder_queue_drop(queue, offset);
    }
  }
}

void takion_flush_postponed_packets(Takion* takion) {
  TakionPostponedPacket* packets = takion->postponed_packets;
  const size_t count = takion->postponed_packets_count;
  log_printf(takion->log, kLogInfo, "Takion flushing %llu postpone packet(s)",
             static_cast<unsigned long long>(count));
  // The array is detached before the packets are handled. If one has to be postponed again, it
  // goes into a new array and not the one being walked here.
  takion->postponed_packets = nullptr;
  takion->postponed_packets_size = 0;
  takion->postponed_packets_count = 0;
  // Packets run in arrival order through the MAC check they missed the first time.
  // takion_handle_packet takes over each buffer, so only the array itself is left to free.
  for (size_t i = 0; i < count; i++) takion_handle_packet(takion, packets[i].buf, packets[i].buf_size);
  free(packets);
}

}  // namespace core
