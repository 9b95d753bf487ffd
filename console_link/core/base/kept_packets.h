// The packet array of the retransmission stores (the Takion and the reliable-UDP send buffers):
// datagrams kept in the order they were stored, each under a sequence number of width Seq,
// refused when the array is full or the number is already kept, and removed by cumulative
// acknowledgements in serial-number order. The owner holds its mutex around every call; log lines
// name the owner ("<name> Send Buffer").
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"

namespace core {

template <typename Seq>
struct KeptPacket {
  Seq seq_num;
  uint64_t tries;         // resends so far
  uint64_t last_send_ms;  // monotonic milliseconds of the last send
  uint8_t* buf;           // the datagram (malloc, owned)
  size_t buf_size;
};

// a lies at or before b in serial order of Seq's width; numbers exactly half the range apart are
// neither.
template <typename Seq>
bool seq_num_at_or_before(Seq a, Seq b) {
  static_assert(std::is_unsigned_v<Seq>);
  constexpr Seq kHalf = static_cast<Seq>(Seq{1} << (sizeof(Seq) * 8 - 1));
  if (a == b) return true;
  if (a < b) return static_cast<Seq>(b - a) < kHalf;
  return static_cast<Seq>(a - b) > kHalf;
}

// Stores buf in entry *count, or refuses it: Overflow when all `size` entries are taken,
// InvalidData when seq_num is already kept; buf is freed then.
template <typename Seq>
ErrorCode kept_packets_push(KeptPacket<Seq>* packets, size_t size, size_t* count, Seq seq_num, uint8_t* buf,
                            size_t buf_size, uint64_t now_ms, const Log* log, const char* name) {
  ErrorCode err = ErrorCode::Success;
  if (*count >= size) {
    log_printf(log, kLogError, "%s Send Buffer overflow", name);
    err = ErrorCode::Overflow;
  } else {
    for (size_t i = 0; i < *count; i++) {
      if (packets[i].seq_num == seq_num) {
        log_printf(log, kLogError, "Tried to push duplicate seqnum into %s Send Buffer", name);
        err = ErrorCode::InvalidData;
        break;
      }
    }
  }
  if (err != ErrorCode::Success) {
    free(buf);
    return err;
  }
  packets[(*count)++] = {seq_num, 0, now_ms, buf, buf_size};
  log_printf(log, kLogVerbose, "Pushed seq num %#llx into %s Send Buffer",
             static_cast<unsigned long long>(seq_num), name);
  return ErrorCode::Success;
}

// Removes every packet at or before seq_num, keeping the order of the rest. The count, when given,
// is set to the number removed; the list, when given too, receives their numbers in order.
template <typename Seq>
void kept_packets_ack(KeptPacket<Seq>* packets, size_t* count, Seq seq_num, Seq* acked_seq_nums,
                      size_t* acked_count, const Log* log, const char* name) {
  if (acked_count != nullptr) *acked_count = 0;
  size_t kept = 0;
  for (size_t i = 0; i < *count; i++) {
    KeptPacket<Seq>& packet = packets[i];
    if (seq_num_at_or_before(packet.seq_num, seq_num)) {
      if (acked_count != nullptr) {
        if (acked_seq_nums != nullptr) acked_seq_nums[*acked_count] = packet.seq_num;
        ++*acked_count;
      }
      free(packet.buf);
      continue;
    }
    if (kept != i) packets[kept] = packet;
    kept++;
  }
  *count = kept;
  log_printf(log, kLogVerbose, "Acked seq num %#llx from %s Send Buffer",
             static_cast<unsigned long long>(seq_num), name);
}

// Frees every kept datagram.
template <typename Seq>
void kept_packets_free(KeptPacket<Seq>* packets, size_t* count) {
  for (size_t i = 0; i < *count; i++) free(packets[i].buf);
  *count = 0;
}

}  // namespace core
