// Just enough H.264 and H.265 header parsing for the video receiver: the one sequence parameter
// set value the slice headers depend on, the kind of an access unit's first slice and the
// short-term reference a P slice predicts from, and the in-place rewrite of an H.265 P slice's
// reference so that it points at an older frame. Nothing is decoded and nothing allocates.
//
// Headers are the parameter sets of a video profile, each behind 00 00 00 01; access units begin
// with their first slice's 00 00 00 01. One Bitstream per stream, used from one thread.
#pragma once

#include <cstdint>

#include "console_link/core/base/log.h"

namespace core {

struct Bitstream {
  const Log* log;  // not owned
  uint32_t codec;  // 0 H.264, anything else H.265
  // H.264 log2_max_frame_num_minus4 or H.265 log2_max_pic_order_cnt_lsb_minus4 of the last
  // header parse (also when that parse rejected it); 0 to 12 are usable.
  uint32_t log2_max_minus4;
};

enum SliceKind : int32_t {
  SLICE_KIND_OTHER = 0,
  SLICE_KIND_I = 1,
  SLICE_KIND_P = 2,
};

// A P slice without a short-term reference of its own.
inline constexpr uint32_t REFERENCE_FRAME_NONE = 255;

struct SliceInfo {
  SliceKind kind;
  // The reference is reference_frame + 1 frames before the current one (0: the previous frame),
  // or REFERENCE_FRAME_NONE.
  uint32_t reference_frame;
};

// Stores the log and the codec; log2_max_minus4 stays as it is.
void bitstream_init(Bitstream* bitstream, const Log* log, uint32_t codec);

// Reads the SPS value from a profile's header; true when it was found and is at most 12.
bool bitstream_parse_header(Bitstream* bitstream, const uint8_t* data, uint32_t size);

// Reads the first slice header of an access unit into *info (which may be partly written on
// failure); true when understood.
bool bitstream_parse_slice(Bitstream* bitstream, const uint8_t* data, uint32_t size, SliceInfo* info);

// H.265 only: rewrites the first slice header's used_by_curr_pic_s0 flags in place so that the
// slice uses negative entry `reference` alone up to that entry (later entries keep their flags).
// The length never changes. False when the slice cannot be rewritten, also when a changed bit
// would create or break a start code or emulation-prevention pattern; flags already cleared then
// stay cleared.
bool bitstream_set_reference_frame(Bitstream* bitstream, uint8_t* data, uint32_t size, uint32_t reference);

}  // namespace core
