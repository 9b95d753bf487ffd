// Parsed form of a Takion AV packet (video, audio or haptics) and the header parsers for protocol
// versions 7, 9 and 12, plus the version-7 header formatter the network probe uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/takion/key_state.h"

namespace core {

// Points into the datagram it was parsed from and is valid only as long as that buffer.
struct TakionAvPacket {
  uint16_t packet_index;
  uint16_t frame_index;
  bool has_extension;
  bool is_video;
  bool is_haptics;  // version-12 audio whose marker byte is 2
  uint16_t unit_index;
  uint16_t units_in_frame_total;  // the wire value plus 1
  uint16_t units_in_frame_fec;    // audio at versions 9 and 12: packed unit counts and size
  uint8_t codec;
  uint16_t video_word_18;         // video only; copied, not interpreted
  uint8_t adaptive_stream_index;  // video only
  uint64_t key_pos;               // widened at versions 9 and 12, the 32-bit field at version 7
  const uint8_t* data;            // the payload behind header, extension bytes and marker
  size_t data_size;
};

// Version 7; the KeyState is not consulted. BufTooSmall (12) for a datagram shorter than its
// header, InvalidData (11) for a packet type other than video or audio.
ErrorCode takion_parse_av_header_v7(TakionAvPacket* packet, KeyState* key_state, const uint8_t* buf,
                                    size_t buf_size);

// Versions 9 (v12 false) and 12 (v12 true); widens the key position through key_state and commits
// it.
ErrorCode takion_parse_av_header(bool v12, TakionAvPacket* packet, KeyState* key_state, const uint8_t* buf,
                                 size_t buf_size);

// Writes a version-7 header (zero MAC, zero extension bytes) and reports its length.
// BufTooSmall (12) when it does not fit.
ErrorCode takion_format_av_header_v7(uint8_t* buf, size_t buf_size, size_t* header_size_out,
                                     const TakionAvPacket* packet);

}  // namespace core
