// Video units into the frame processor: each record of the input is one unit with its header
// fields (new-frame flag, unit index, total, FEC count) and its bytes; frames are allocated,
// filled, flushed (FEC included) and reported as the video receiver does.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "console_link/core/session/lib_init.h"
#include "console_link/core/stream/frame_processor.h"

using namespace core;

namespace {

const bool kInitialised = lib_init() == ErrorCode::Success;

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kInitialised) return 0;
  Log log{};
  log_init(&log, 0, nullptr, nullptr);
  FrameProcessor processor;
  frame_processor_init(&processor, &log);
  PacketStats stats{};
  packet_stats_init(&stats);

  // Record: flags (bit 0 new frame, bit 1 flush after), unit index, total, FEC count (u16 each,
  // all taken modulo 600 so slot limits are reached), payload length (u16), payload.
  size_t pos = 0;
  while (size - pos >= 9) {
    const uint8_t flags = data[pos];
    TakionAvPacket packet{};
    packet.is_video = true;
    packet.unit_index = static_cast<uint16_t>(u16(data + pos + 1) % 600);
    packet.units_in_frame_total = static_cast<uint16_t>(u16(data + pos + 3) % 600);
    packet.units_in_frame_fec = static_cast<uint16_t>(u16(data + pos + 5) % 600);
    size_t length = u16(data + pos + 7) % 2048;
    pos += 9;
    if (length > size - pos) length = size - pos;
    // An exactly sized copy, so any read beyond the unit is caught.
    std::vector<uint8_t> unit(data + pos, data + pos + length);
    pos += length;
    packet.data = unit.data();
    packet.data_size = unit.size();

    if (flags & 1) {
      frame_processor_report_packet_stats(&processor, &stats);
      frame_processor_alloc_frame(&processor, &packet);
    }
    frame_processor_put_unit(&processor, &packet);
    if ((flags & 2) || frame_processor_frame_complete(&processor)) {
      uint8_t* frame = nullptr;
      size_t frame_size = 0;
      if (frame_processor_flush(&processor, &frame, &frame_size) != FrameProcessorFlushResult::Failed &&
          frame_size > 0) {
        // The whole frame and its 64 padding bytes are readable.
        volatile uint8_t last = frame[frame_size + kFrameProcessorBufferPadding - 1];
        (void)last;
      }
    }
  }
  frame_processor_fini(&processor);
  packet_stats_fini(&stats);
  return 0;
}
