// Frame assembly from AV packet units, with Reed-Solomon recovery of missing source units.
#include "console_link/core/stream/frame_processor.h"

#include <jerasure.h>
#include <jerasure/cauchy.h>

#include <cstdlib>
#include <cstring>

namespace core {
namespace {

// With 8-bit words the code can cover at most 256 units, source and FEC together.
constexpr int kGaloisWordSize = 8;
constexpr size_t kHexdumpBytes = 80;

uint16_t load_u16_be(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The processor holds no frame afterwards: put_unit rejects every unit and flush returns Failed.
// The buffer stays for the next frame; the slot table goes so its size can never pair with
// another frame's slot count.
void drop_frame(FrameProcessor* processor) {
  free(processor->unit_lengths);
  processor->unit_lengths = nullptr;
  processor->unit_slot_count = 0;
  processor->unit_size = 0;
  processor->unit_stride = 0;
  processor->source_units_expected = 0;
  processor->fec_units_expected = 0;
  processor->source_units_received = 0;
  processor->fec_units_received = 0;
}

ErrorCode fail_alloc(FrameProcessor* processor, ErrorCode err) {
  drop_frame(processor);
  return err;
}

}  // namespace

// Overwrites the pointers without freeing them, so a processor that already holds buffers must go
// through fini first.
void frame_processor_init(FrameProcessor* processor, const Log* log) {
  *processor = FrameProcessor{};
  processor->log = log;
}

// A frame returned by flush points into frame_buffer and becomes invalid here.
void frame_processor_fini(FrameProcessor* processor) {
  free(processor->frame_buffer);
  free(processor->unit_lengths);
  processor->frame_buffer = nullptr;
  processor->frame_buffer_capacity = 0;
  processor->unit_lengths = nullptr;
  processor->unit_slot_count = 0;
  processor->source_units_expected = 0;
}

// Sizes the whole frame from whichever of its units is passed in, but does not store that unit:
// the same packet still has to go to put_unit. A failure also discards the previous frame, and a
// success reuses or replaces the buffer, so the last flushed frame must be consumed before this
// call.
ErrorCode frame_processor_alloc_frame(FrameProcessor* processor, const TakionAvPacket* packet) {
  if (packet->units_in_frame_total < packet->units_in_frame_fec) {
    log_printf(processor->log, kLogError, "Packet has units_in_frame_total < units_in_frame_fec");
    return fail_alloc(processor, ErrorCode::InvalidData);
  }
  // Everything is computed first and stored only once the frame can be held, so a failure never
  // leaves new sizes paired with the previous frame's table and buffer.
  const uint32_t source_units =
      static_cast<uint32_t>(packet->units_in_frame_total - packet->units_in_frame_fec);
  // A frame without FEC units still gets one coding slot, so slots is never 0: 10 units with no
  // FEC make 11 slots.
  const uint32_t fec_units = packet->units_in_frame_fec > 0 ? packet->units_in_frame_fec : 1;
  size_t unit_size = packet->data_size;
  // A video source unit starts with a big-endian count of the bytes it falls short of the full
  // unit size: 1000 bytes with a count of 24 give 1024. Other units are taken at their own size.
  if (packet->is_video && packet->unit_index < source_units) {
    if (packet->data_size < 2) {
      log_printf(processor->log, kLogError, "Packet too small to read buf size extension");
      return fail_alloc(processor, ErrorCode::BufTooSmall);
    }
    unit_size += load_u16_be(packet->data);
  }
  // Rounds up to a multiple of 16, so 1001 becomes 1008 and every unit starts on a 16-byte
  // boundary.
  const size_t unit_stride = (unit_size + 15) & ~size_t{15};
  if (unit_size == 0) {
    log_printf(processor->log, kLogError, "Frame Processor doesn't handle empty units");
    return fail_alloc(processor, ErrorCode::BufTooSmall);
  }
  const uint32_t slots = source_units + fec_units;
  if (slots > kFrameProcessorUnitSlotsMax) {
    log_printf(processor->log, kLogError, "Packet suggests more than %u unit slots",
               kFrameProcessorUnitSlotsMax);
    return fail_alloc(processor, ErrorCode::InvalidData);
  }

  if (processor->unit_slot_count != slots || processor->unit_lengths == nullptr) {
    auto* lengths = static_cast<size_t*>(realloc(processor->unit_lengths, slots * sizeof(size_t)));
    // A failed realloc leaves the old table allocated, and drop_frame frees it through the
    // unchanged pointer.
    if (lengths == nullptr) return fail_alloc(processor, ErrorCode::Memory);
    processor->unit_lengths = lengths;
    processor->unit_slot_count = slots;
  }
  memset(processor->unit_lengths, 0, slots * sizeof(size_t));

  // Dividing instead of multiplying tests the size without overflowing in the test itself.
  if (unit_stride > (SIZE_MAX - kFrameProcessorBufferPadding) / slots)
    return fail_alloc(processor, ErrorCode::Overflow);
  const size_t frame_bytes = unit_stride * slots;
  if (processor->frame_buffer_capacity < frame_bytes) {
    free(processor->frame_buffer);
    processor->frame_buffer =
        static_cast<uint8_t*>(aligned_alloc(16, frame_bytes + kFrameProcessorBufferPadding));
    if (processor->frame_buffer == nullptr) {
      processor->frame_buffer_capacity = 0;
      return fail_alloc(processor, ErrorCode::Memory);
    }
    // The capacity leaves out the padding, which every allocation adds on top; the memset below
    // relies on that.
    processor->frame_buffer_capacity = frame_bytes;
  }
  // FEC decoding reads unit_size bytes of every unit, so the tail of a shorter one has to be zero.
  // Bytes left from an earlier frame would yield wrong recovered data.
  memset(processor->frame_buffer, 0, frame_bytes + kFrameProcessorBufferPadding);

  processor->unit_size = unit_size;
  processor->unit_stride = unit_stride;
  processor->source_units_expected = source_units;
  processor->fec_units_expected = fec_units;
  processor->source_units_received = 0;
  processor->fec_units_received = 0;
  return ErrorCode::Success;
}

ErrorCode frame_processor_put_unit(FrameProcessor* processor, const TakionAvPacket* packet) {
  const uint16_t index = packet->unit_index;
  if (index >= packet->units_in_frame_total) {
    log_printf(processor->log, kLogError, "Packet's unit index is outside frame unit count");
    return ErrorCode::InvalidData;
  }
  // The check above trusts this packet's own total; this one holds the index to the table sized by
  // alloc_frame, which may have seen another total.
  if (index >= processor->unit_slot_count) {
    log_printf(processor->log, kLogError, "Packet's unit index is too high");
    return ErrorCode::InvalidData;
  }
  // A stored length of 0 means the unit is missing, so an empty unit could not be told from an
  // absent one.
  if (packet->data_size == 0) {
    log_printf(processor->log, kLogWarning, "Unit is empty");
    return ErrorCode::InvalidData;
  }
  // unit_size never exceeds the stride, so this keeps the copy below inside its slot.
  if (packet->data_size > processor->unit_size) {
    log_printf(processor->log, kLogWarning, "Unit is bigger than pre-calculated size!");
    return ErrorCode::InvalidData;
  }
  // Counting a unit twice would break the match between the received counters and the filled
  // slots, from which flush derives its erasure count.
  if (processor->unit_lengths[index] != 0) {
    log_printf(processor->log, kLogWarning, "Received duplicate unit");
    return ErrorCode::InvalidData;
  }
  processor->unit_lengths[index] = packet->data_size;
  memcpy(processor->frame_buffer + index * processor->unit_stride, packet->data, packet->data_size);
  if (index < processor->source_units_expected) {
    processor->source_units_received++;
  } else {
    processor->fec_units_received++;
  }
  return ErrorCode::Success;
}

// Any k distinct units are enough to rebuild k source units: of 10+2, nine source units and one
// FEC unit will do. With no frame held this is 0 >= 0 and true, and flush then returns Failed.
bool frame_processor_frame_complete(const FrameProcessor* processor) {
  return uint64_t{processor->source_units_received} + processor->fec_units_received >=
         processor->source_units_expected;
}

// Recovers missing source units if needed, then joins the payloads in place and returns a pointer
// into the processor's own buffer. After a failed recovery it still joins the source units that
// did arrive, so the result code must be checked. Joining overwrites the unit layout, so flush
// each frame once. On Failed the outputs are not written.
FrameProcessorFlushResult frame_processor_flush(FrameProcessor* processor, uint8_t** frame,
                                                size_t* frame_size) {
  if (processor->source_units_expected == 0) return FrameProcessorFlushResult::Failed;
  const uint32_t k = processor->source_units_expected;
  const uint32_t m = processor->fec_units_expected;
  uint8_t* buffer = processor->frame_buffer;
  size_t* lengths = processor->unit_lengths;

  FrameProcessorFlushResult result = FrameProcessorFlushResult::Success;
  if (processor->source_units_received < k) {
    log_printf(processor->log, kLogInfo, "Frame Processor received %u+%u / %u+%u units, attempting FEC",
               processor->source_units_received, processor->fec_units_received, k, m);
    // For 10+2 units with nine source units and one FEC unit received, this is 12 - 10 = 2, the
    // most that two FEC units can repair.
    const size_t erasure_count =
        size_t{k} + m - processor->source_units_received - processor->fec_units_received;
    auto* erasures = static_cast<uint32_t*>(malloc(erasure_count * sizeof(uint32_t)));
    size_t missing = 0;
    bool too_many = erasures == nullptr;
    for (uint32_t i = 0; i < k + m && !too_many; i++) {
      if (lengths[i] != 0) continue;
      if (missing == erasure_count) {
        too_many = true;
      } else {
        erasures[missing++] = i;
      }
    }
    if (too_many) {
      result = FrameProcessorFlushResult::FecFailed;
    } else if (fec_decode(buffer, processor->unit_size, processor->unit_stride, k, m, erasures, missing) !=
               ErrorCode::Success) {
      log_printf(processor->log, kLogError, "FEC failed");
      result = FrameProcessorFlushResult::FecFailed;
    } else {
      log_printf(processor->log, kLogInfo, "FEC successful");
      result = FrameProcessorFlushResult::FecSuccess;
      // Decoding restores the bytes of a unit but not its length, so that is taken from the
      // prefix: unit size 1024 and a count of 24 give 1000.
      for (uint32_t i = 0; i < k; i++) {
        uint8_t* unit = buffer + i * processor->unit_stride;
        const uint16_t padding = load_u16_be(unit);
        if (padding >= processor->unit_size) {
          log_printf(processor->log, kLogError,
                     "Padding in unit (%#x) is larger or equals to the whole unit size (%#llx)", padding,
                     static_cast<unsigned long long>(processor->unit_size));
          log_hexdump(processor->log, kLogDebug, unit, kHexdumpBytes);
          // A recovered unit keeps length 0 here, so the loop below treats it as missing.
          continue;
        }
        lengths[i] = processor->unit_size - padding;
      }
    }
    free(erasures);
  }

  size_t position = 0;
  for (uint32_t i = 0; i < k; i++) {
    const size_t length = lengths[i];
    const uint8_t* unit = buffer + i * processor->unit_stride;
    if (length == 0) {
      log_printf(processor->log, kLogWarning, "Missing unit %#llx", static_cast<unsigned long long>(i));
      continue;
    }
    if (length < 2) {
      log_printf(processor->log, kLogError, "Saved unit has size < 2");
      log_hexdump(processor->log, kLogVerbose, unit, kHexdumpBytes);
      continue;
    }
    // Drops the two-byte prefix and closes the gap to the previous payload. Source and target can
    // overlap, hence memmove; position never passes the start of the current unit, so units still
    // to come stay intact.
    memmove(buffer + position, unit + 2, length - 2);
    position += length - 2;
  }
  processor->stream_stats.frames++;
  processor->stream_stats.bytes += position;
  *frame = buffer;
  *frame_size = position;
  return result;
}

void frame_processor_report_packet_stats(FrameProcessor* processor, PacketStats* packet_stats) {
  const uint64_t received = uint64_t{processor->source_units_received} + processor->fec_units_received;
  const uint64_t expected = uint64_t{processor->source_units_expected} + processor->fec_units_expected;
  // put_unit fills each slot at most once, so received cannot exceed expected and the difference
  // does not wrap.
  packet_stats_push_generation(packet_stats, received, expected - received);
}

// Rebuilds the erased units in place. The buffer holds k source units followed by m coding units,
// one every stride bytes, and erasures lists missing indices in that same numbering. More than m
// erasures make the decoder fail.
ErrorCode fec_decode(uint8_t* buffer, size_t unit_size, size_t stride, uint32_t k, uint32_t m,
                     const uint32_t* erasures, size_t erasure_count) {
  if (stride < unit_size) return ErrorCode::InvalidData;
  if (k + m > kFrameProcessorUnitSlotsMax || unit_size > INT32_MAX) return ErrorCode::InvalidData;
  ErrorCode err = ErrorCode::Memory;
  int* matrix = cauchy_original_coding_matrix(static_cast<int>(k), static_cast<int>(m), kGaloisWordSize);
  auto* erasure_list = static_cast<int*>(malloc((erasure_count + 1) * sizeof(int)));
  // At least one element is requested, since malloc(0) may return null and would look like a
  // failed allocation.
  auto** data_ptrs = static_cast<char**>(malloc((k > 0 ? k : 1) * sizeof(char*)));
  auto** coding_ptrs = static_cast<char**>(malloc((m > 0 ? m : 1) * sizeof(char*)));
  if (matrix != nullptr && erasure_list != nullptr && data_ptrs != nullptr && coding_ptrs != nullptr) {
    for (size_t i = 0; i < erasure_count; i++) erasure_list[i] = static_cast<int>(erasures[i]);
    // Jerasure finds the end of the list by this -1.
    erasure_list[erasure_count] = -1;
    for (uint32_t i = 0; i < k; i++) data_ptrs[i] = reinterpret_cast<char*>(buffer + i * stride);
    for (uint32_t j = 0; j < m; j++)
      coding_ptrs[j] = reinterpret_cast<char*>(buffer + (size_t{k} + j) * stride);
    const int result =
        jerasure_matrix_decode(static_cast<int>(k), static_cast<int>(m), kGaloisWordSize, matrix, 0,
                               erasure_list, data_ptrs, coding_ptrs, static_cast<int>(unit_size));
    err = result < 0 ? ErrorCode::FecFailed : ErrorCode::Success;
  }
  free(matrix);
  free(erasure_list);
  free(data_ptrs);
  free(coding_ptrs);
  return err;
}

void stream_stats_reset(StreamStats* stats) {
  stats->frames = 0;
  stats->bytes = 0;
}

uint64_t stream_stats_bitrate(const StreamStats* stats, uint64_t frame_rate) {
  if (stats->frames == 0) return 0;
  // Multiplying first keeps the precision of the integer division: 600000 bytes in 60 frames at 60
  // frames per second give 4800000 bits per second.
  return stats->bytes * frame_rate * 8 / stats->frames;
}

}  // namespace core
