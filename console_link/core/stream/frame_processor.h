// Frame processor: assembles one encoded video frame at a time from the units of its AV packets,
// rebuilds missing source units from the frame's FEC units (Cauchy Reed-Solomon over GF(2^8),
// through jerasure) and hands the frame on as one contiguous access unit.
//
// A frame has k source units (slots 0..k-1) and m FEC units (slots k..k+m-1), all of the same
// full size U. A source unit in full form is a big-endian u16 padding count P, U - 2 - P bytes of
// content and P zero bytes; its packet carries it without the padding. The assembled frame is the
// content of every source unit in slot order.
//
// No lock: every call comes from the thread that receives the AV packets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"
#include "console_link/core/takion/packet_stats.h"
#include "console_link/core/takion/takion_av_packet.h"

namespace core {

// At most this many unit slots (k + max(m, 1)) per frame.
inline constexpr uint32_t kFrameProcessorUnitSlotsMax = 512;
// Zero bytes that always follow the frame in its buffer.
inline constexpr size_t kFrameProcessorBufferPadding = 64;

// Frames and bytes assembled since the last reset.
struct StreamStats {
  uint64_t frames;
  uint64_t bytes;
};

enum class FrameProcessorFlushResult : int32_t {
  Success = 0,     // every source unit was there
  FecSuccess = 1,  // missing source units were rebuilt
  FecFailed = 2,   // assembled from the units that are there
  Failed = 3,      // no frame to flush
};

struct FrameProcessor {
  const Log* log;  // not owned
  // Every unit slot of the current frame (slot i at i * unit_stride), then 64 zero bytes; the
  // assembled frame is written back to its start. Only grows.
  uint8_t* frame_buffer;
  size_t frame_buffer_capacity;    // without the 64 padding bytes
  size_t unit_size;                // U
  size_t unit_stride;              // U rounded up to a multiple of 16
  uint32_t source_units_expected;  // k; 0 while no frame is held
  uint32_t fec_units_expected;     // max(m, 1)
  uint32_t source_units_received;
  uint32_t fec_units_received;
  size_t* unit_lengths;  // per slot: 0 while missing, else the bytes stored
  size_t unit_slot_count;
  StreamStats stream_stats;
};

// Stores the log and zeroes everything else; allocates nothing.
void frame_processor_init(FrameProcessor* processor, const Log* log);
void frame_processor_fini(FrameProcessor* processor);

// Prepares a new frame from the first packet seen of it. InvalidData (11) for a total below the
// FEC count or more than 512 slots, BufTooSmall (12) for a source unit too short for its padding
// count or an empty unit, Overflow (5), Memory (4). After a failure no frame is held.
ErrorCode frame_processor_alloc_frame(FrameProcessor* processor, const TakionAvPacket* packet);

// Stores one unit of the current frame; InvalidData (11) for a unit outside the frame, empty,
// larger than the unit size or already present (the first copy stays).
ErrorCode frame_processor_put_unit(FrameProcessor* processor, const TakionAvPacket* packet);

// True when enough units are there to assemble the frame (with FEC where needed).
bool frame_processor_frame_complete(const FrameProcessor* processor);

// Assembles the current frame. For every result but Failed, *frame and *frame_size give the
// access unit, valid until the next frame_processor_alloc_frame or frame_processor_fini.
FrameProcessorFlushResult frame_processor_flush(FrameProcessor* processor, uint8_t** frame,
                                                size_t* frame_size);

// Pushes the current frame's received and lost unit counts to the packet statistics.
void frame_processor_report_packet_stats(FrameProcessor* processor, PacketStats* packet_stats);

// Rebuilds the erased units of a buffer of k + m slots (slot i at buffer + i * stride) in place.
// InvalidData (11) when stride < unit_size, Memory (4) when no coding matrix or list can be made
// (k + m above 256 included), FecFailed (19) when the erasures cannot be recovered.
ErrorCode fec_decode(uint8_t* buffer, size_t unit_size, size_t stride, uint32_t k, uint32_t m,
                     const uint32_t* erasures, size_t erasure_count);

void stream_stats_reset(StreamStats* stats);
// Bits per second: bytes * frame_rate * 8 / frames (0 without frames).
uint64_t stream_stats_bitrate(const StreamStats* stats, uint64_t frame_rate);

}  // namespace core
