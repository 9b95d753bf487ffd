// H.264 / H.265 header reading for the video receiver, on a bit reader with a 64-bit cache that
// removes emulation-prevention bytes as it loads them.
#include "console_link/core/stream/bitstream.h"

#include <cstddef>
#include <cstring>

namespace core {
namespace {

// The start code search looks at this many byte positions from the current one.
constexpr size_t kStartCodeSearchPositions = 65;
// Largest usable log2_max_minus4: frame_num and slice_pic_order_cnt_lsb are at most 16 bits.
constexpr uint32_t kLog2MaxMinus4Limit = 12;
constexpr uint32_t kNegativePicsMax = 16;

// Reads the caller's whole buffer byte-wise: start codes and NAL unit headers.
struct StreamReader {
  const uint8_t* data;
  size_t pos;
  size_t end;
};

// Reads one NAL unit's payload bit-wise without its emulation-prevention bytes. Bits beyond the
// payload read as 0.
struct NalReader {
  const uint8_t* data;
  size_t start;       // first payload byte
  size_t pos;         // next byte to load
  size_t end;         // end of the payload
  uint64_t cache;     // unread bits at the most significant end, zeros below them
  uint32_t bits;      // valid bits in the cache
  uint32_t zeros;     // zero bytes loaded in a row since the last removal (for 00 00 03)
  uint64_t consumed;  // payload bits read so far, emulation prevention removed
  bool error;         // an Exp-Golomb code with 32 or more leading zeros
};

bool start_code_at(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1; }

bool bit_reader_find_start_code(StreamReader* s) {
  for (size_t i = 0; i < kStartCodeSearchPositions; i++) {
    const size_t p = s->pos + i;
    if (p > s->end || s->end - p < 4) break;
    if (start_code_at(s->data + p)) {
      s->pos = p + 4;
      return true;
    }
  }
  s->pos = s->end - s->pos < kStartCodeSearchPositions ? s->end : s->pos + kStartCodeSearchPositions;
  return false;
}

uint8_t read_byte(StreamReader* s) { return s->pos < s->end ? s->data[s->pos++] : 0; }

// True at a position whose next bytes are 00 00 01 or 00 00 00 01.
bool nal_boundary_at(const uint8_t* data, size_t p, size_t end) {
  if (end - p < 3 || data[p] != 0 || data[p + 1] != 0) return false;
  if (data[p + 2] == 1) return true;
  return data[p + 2] == 0 && end - p >= 4 && data[p + 3] == 1;
}

bool has_zero_byte(uint32_t w) { return ((w - 0x01010101u) & ~w & 0x80808080u) != 0; }

// Tops the cache up to more than 56 bits while payload bytes remain: whole big-endian words
// where no emulation-prevention byte can be among them, single bytes otherwise.
void bit_reader_refill(NalReader* r) {
  while (r->bits <= 56 && r->pos < r->end) {
    if (r->bits <= 32 && r->end - r->pos >= 4) {
      const uint8_t* p = r->data + r->pos;
      const uint32_t word = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
      if (!has_zero_byte(word) && (r->zeros < 2 || p[0] != 3)) {
        r->cache |= uint64_t{word} << (32 - r->bits);
        r->bits += 32;
        r->zeros = 0;
        r->pos += 4;
        continue;
      }
    }
    const uint8_t byte = r->data[r->pos++];
    if (r->zeros >= 2 && byte == 3) {
      r->zeros = 0;  // emulation prevention: dropped, and the next pattern starts after it
      continue;
    }
    r->cache |= uint64_t{byte} << (56 - r->bits);
    r->bits += 8;
    r->zeros = byte == 0 ? r->zeros + 1 : 0;
  }
}

// Opens the NAL unit that starts at the stream reader's position and moves the stream reader to
// the next start code (or the end).
NalReader bit_reader_open_nal_unit(StreamReader* s) {
  NalReader r{};
  r.data = s->data;
  r.start = r.pos = s->pos;
  size_t p = s->pos;
  while (p < s->end) {
    const void* zero = memchr(s->data + p, 0, s->end - p);
    if (zero == nullptr) {
      p = s->end;
      break;
    }
    p = static_cast<size_t>(static_cast<const uint8_t*>(zero) - s->data);
    if (nal_boundary_at(s->data, p, s->end)) break;
    p++;
  }
  r.end = p;
  s->pos = p;
  return r;
}

uint32_t read_bits(NalReader* r, uint32_t n) {
  if (n == 0) return 0;
  bit_reader_refill(r);
  const uint32_t value = static_cast<uint32_t>(r->cache >> (64 - n));
  r->cache <<= n;
  r->bits = r->bits >= n ? r->bits - n : 0;
  r->consumed += n;
  return value;
}

void skip_bits(NalReader* r, uint32_t n) {
  while (n > 32) {
    read_bits(r, 32);
    n -= 32;
  }
  read_bits(r, n);
}

uint32_t read_ue(NalReader* r) {
  bit_reader_refill(r);
  // The cache holds at least 32 bits, or every bit left with zeros below.
  const uint32_t zeros = r->cache == 0 ? 64 : static_cast<uint32_t>(__builtin_clzll(r->cache));
  if (zeros >= 32) {
    r->error = true;
    return 0;
  }
  read_bits(r, zeros + 1);
  return ((uint32_t{1} << zeros) - 1) + read_bits(r, zeros);
}

bool ue_failed(const Bitstream* bs, const NalReader& r, const char* operation) {
  if (!r.error) return false;
  log_printf(bs->log, kLogWarning, "%s: Invalid Exp-Golomb code", operation);
  return true;
}

// frame_num and slice_pic_order_cnt_lsb are log2_max_minus4 + 4 bits wide; a header value above
// 12 was rejected and is never used to read more than 16 bits.
bool read_lsb_field(const Bitstream* bs, NalReader* r, const char* operation, const char* field) {
  if (bs->log2_max_minus4 > kLog2MaxMinus4Limit) {
    log_printf(bs->log, kLogWarning, "%s: Unexpected %s value %u", operation, field, bs->log2_max_minus4);
    return false;
  }
  read_bits(r, bs->log2_max_minus4 + 4);
  return true;
}

SliceKind slice_kind_h264(uint32_t slice_type) {
  switch (slice_type) {
    case 2:
    case 7:
      return SLICE_KIND_I;
    case 0:
    case 5:
      return SLICE_KIND_P;
    default:
      return SLICE_KIND_OTHER;
  }
}

SliceKind slice_kind_h265(uint32_t slice_type) {
  switch (slice_type) {
    case 2:
      return SLICE_KIND_I;
    case 1:
      return SLICE_KIND_P;
    default:
      return SLICE_KIND_OTHER;
  }
}

bool profile_has_chroma_info(uint32_t profile_idc) {
  switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

// Finds the first start code and reads the NAL unit header behind it (one byte for H.264, two
// for H.265); false, logged with the operation's name, without a start code or when the type is
// neither type_a nor type_b.
bool open_first_nal_unit(const Bitstream* bs, StreamReader* s, const char* operation, uint32_t type_a,
                         uint32_t type_b, uint32_t* nal_unit_type) {
  if (!bit_reader_find_start_code(s)) {
    log_printf(bs->log, kLogWarning, "%s: No startcode found", operation);
    return false;
  }
  if (bs->codec == 0) {
    *nal_unit_type = read_byte(s) & 0x1f;
  } else {
    *nal_unit_type = (read_byte(s) >> 1) & 0x3f;
    read_byte(s);
  }
  if (*nal_unit_type != type_a && *nal_unit_type != type_b) {
    log_printf(bs->log, kLogWarning, "%s: Unexpected NAL unit type %u", operation, *nal_unit_type);
    return false;
  }
  return true;
}

bool parse_sps_h264(Bitstream* bs, const uint8_t* data, uint32_t size) {
  static const char* const kOp = "parse_sps_h264";
  StreamReader s{data, 0, size};
  uint32_t nal_unit_type = 0;
  if (!open_first_nal_unit(bs, &s, kOp, 7, 7, &nal_unit_type)) return false;
  NalReader r = bit_reader_open_nal_unit(&s);
  const uint32_t profile_idc = read_bits(&r, 8);
  skip_bits(&r, 8);  // constraint_set0..5 flags, reserved_zero_2bits
  skip_bits(&r, 8);  // level_idc
  read_ue(&r);       // seq_parameter_set_id
  if (profile_has_chroma_info(profile_idc)) {
    if (read_ue(&r) == 3) skip_bits(&r, 1);               // chroma_format_idc, separate_colour_plane_flag
    read_ue(&r);                                          // bit_depth_luma_minus8
    read_ue(&r);                                          // bit_depth_chroma_minus8
    skip_bits(&r, 1);                                     // qpprime_y_zero_transform_bypass_flag
    if (read_bits(&r, 1) == 1 && !r.error) return false;  // scaling lists are not read
  }
  const uint32_t value = read_ue(&r);
  if (ue_failed(bs, r, kOp)) return false;
  bs->log2_max_minus4 = value;
  if (value > kLog2MaxMinus4Limit) {
    log_printf(bs->log, kLogWarning, "parse_sps_h264: Unexpected log2_max_frame_num_minus4 value %u", value);
    return false;
  }
  return true;
}

bool parse_sps_h265(Bitstream* bs, const uint8_t* data, uint32_t size) {
  static const char* const kOp = "parse_sps_h265";
  StreamReader s{data, 0, size};
  // Video parameter sets (32) before the sequence parameter set (33): the start code search
  // skips their payload.
  uint32_t nal_unit_type = 0;
  do {
    if (!open_first_nal_unit(bs, &s, kOp, 32, 33, &nal_unit_type)) return false;
  } while (nal_unit_type == 32);
  NalReader r = bit_reader_open_nal_unit(&s);
  // sps_video_parameter_set_id, sps_max_sub_layers_minus1, sps_temporal_id_nesting_flag, and
  // profile_tier_level for one sub-layer: space, tier, profile, compatibility flags, four
  // source flags, 43 reserved bits, one flag, general_level_idc.
  skip_bits(&r, 4 + 3 + 1);
  skip_bits(&r, 2 + 1 + 5 + 32 + 4 + 43 + 1 + 8);
  read_ue(&r);                             // sps_seq_parameter_set_id
  if (read_ue(&r) == 3) skip_bits(&r, 1);  // chroma_format_idc, separate_colour_plane_flag
  read_ue(&r);                             // pic_width_in_luma_samples
  read_ue(&r);                             // pic_height_in_luma_samples
  if (read_bits(&r, 1) == 1) {
    for (int i = 0; i < 4; i++) read_ue(&r);  // conformance window offsets
  }
  read_ue(&r);  // bit_depth_luma_minus8
  read_ue(&r);  // bit_depth_chroma_minus8
  const uint32_t value = read_ue(&r);
  if (ue_failed(bs, r, kOp)) return false;
  bs->log2_max_minus4 = value;
  if (value > kLog2MaxMinus4Limit) {
    log_printf(bs->log, kLogWarning, "parse_sps_h265: Unexpected log2_max_pic_order_cnt_lsb_minus4 value %u",
               value);
    return false;
  }
  return true;
}

bool parse_slice_h264(Bitstream* bs, const uint8_t* data, uint32_t size, SliceInfo* info) {
  static const char* const kOp = "parse_slice_h264";
  StreamReader s{data, 0, size};
  uint32_t nal_unit_type = 0;
  if (!open_first_nal_unit(bs, &s, kOp, 1, 5, &nal_unit_type)) return false;
  NalReader r = bit_reader_open_nal_unit(&s);
  read_ue(&r);  // first_mb_in_slice
  const uint32_t slice_type = read_ue(&r);
  if (ue_failed(bs, r, kOp)) return false;
  info->kind = slice_kind_h264(slice_type);
  if (nal_unit_type == 5) return true;
  info->reference_frame = 0;
  if (info->kind != SLICE_KIND_P) return true;

  read_ue(&r);                                                                  // pic_parameter_set_id
  if (!read_lsb_field(bs, &r, kOp, "log2_max_frame_num_minus4")) return false;  // frame_num
  // Laid out for separate_colour_plane_flag 0, frame_mbs_only_flag 1, pic_order_cnt_type 2 and
  // redundant_pic_cnt_present_flag 0.
  if (read_bits(&r, 1) == 1) read_ue(&r);  // num_ref_idx_active_override_flag, num_ref_idx_l0_active_minus1
  if (read_bits(&r, 1) == 0) return !ue_failed(bs, r, kOp);  // ref_pic_list_modification_flag_l0

  // At most two operations before the end marker (3).
  for (int i = 0; i < 3; i++) {
    const uint32_t idc = read_ue(&r);  // modification_of_pic_nums_idc
    if (ue_failed(bs, r, kOp)) return false;
    if (idc == 3) return true;
    if (idc > 3) break;
    const uint32_t value = read_ue(&r);  // abs_diff_pic_num_minus1 or long_term_pic_num
    if (ue_failed(bs, r, kOp)) return false;
    if (idc == 0) info->reference_frame = value;
  }
  log_printf(bs->log, kLogWarning, "parse_slice_h264: Failed to parse ref_pic_list_modification");
  return false;
}

bool parse_slice_h265(Bitstream* bs, const uint8_t* data, uint32_t size, SliceInfo* info) {
  static const char* const kOp = "parse_slice_h265";
  StreamReader s{data, 0, size};
  uint32_t nal_unit_type = 0;
  if (!open_first_nal_unit(bs, &s, kOp, 1, 20, &nal_unit_type)) return false;
  NalReader r = bit_reader_open_nal_unit(&s);
  skip_bits(&r, 1);                           // first_slice_segment_in_pic_flag
  if (nal_unit_type == 20) skip_bits(&r, 1);  // no_output_of_prior_pics_flag
  read_ue(&r);                                // slice_pic_parameter_set_id
  const uint32_t slice_type = read_ue(&r);
  if (ue_failed(bs, r, kOp)) return false;
  info->kind = slice_kind_h265(slice_type);
  if (nal_unit_type == 20) return true;

  info->reference_frame = REFERENCE_FRAME_NONE;
  if (!read_lsb_field(bs, &r, kOp, "log2_max_pic_order_cnt_lsb_minus4"))
    return false;               // slice_pic_order_cnt_lsb
  if (read_bits(&r, 1) == 1) {  // short_term_ref_pic_set_sps_flag
    log_printf(bs->log, kLogVerbose, "parse_slice_h265: No ref frame found");
    return true;
  }
  const uint32_t negative_pics = read_ue(&r);
  if (ue_failed(bs, r, kOp)) return false;
  if (negative_pics > kNegativePicsMax) {
    log_printf(bs->log, kLogWarning, "parse_slice_h265: Unexpected num_negative_pics %u", negative_pics);
    return false;
  }
  read_ue(&r);  // num_positive_pics
  for (uint32_t i = 0; i < negative_pics; i++) {
    read_ue(&r);                  // delta_poc_s0_minus1: entry i counts as i + 1 frames back
    if (read_bits(&r, 1) == 1) {  // used_by_curr_pic_s0_flag
      if (ue_failed(bs, r, kOp)) return false;
      info->reference_frame = i;
      return true;
    }
  }
  if (ue_failed(bs, r, kOp)) return false;
  log_printf(bs->log, kLogVerbose, "parse_slice_h265: No ref frame found");
  return true;
}

// The raw index in data of payload byte `unescaped` (counted without emulation-prevention bytes),
// or r.end when the payload is shorter.
size_t raw_index(const NalReader& r, uint64_t unescaped) {
  uint32_t zeros = 0;
  uint64_t count = 0;
  for (size_t p = r.start; p < r.end; p++) {
    const uint8_t byte = r.data[p];
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    if (count == unescaped) return p;
    count++;
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return r.end;
}

// True when bytes [p, p + 3) of the buffer read 00 00 followed by 00 to 03, with `index` read as
// `value`.
bool pattern_at(const uint8_t* data, size_t size, size_t p, size_t index, uint8_t value) {
  if (p + 3 > size) return false;
  auto at = [&](size_t i) { return i == index ? value : data[i]; };
  return at(p) == 0 && at(p + 1) == 0 && at(p + 2) <= 3;
}

// Sets one bit of data[index] unless that creates or breaks a start code or emulation-prevention
// pattern (00 00 followed by 00 to 03) in any three bytes that include it.
bool write_bit(uint8_t* data, size_t size, size_t index, uint32_t bit, bool set) {
  const uint8_t mask = static_cast<uint8_t>(0x80u >> bit);
  const uint8_t value =
      set ? static_cast<uint8_t>(data[index] | mask) : static_cast<uint8_t>(data[index] & ~mask);
  if (value == data[index]) return true;
  for (size_t p = index >= 2 ? index - 2 : 0; p <= index; p++) {
    if (pattern_at(data, size, p, index, value) != pattern_at(data, size, p, index, data[index]))
      return false;
  }
  data[index] = value;
  return true;
}

bool slice_set_reference_frame_h265(Bitstream* bs, uint8_t* data, uint32_t size, uint32_t reference) {
  static const char* const kOp = "slice_set_reference_frame_h265";
  StreamReader s{data, 0, size};
  uint32_t nal_unit_type = 0;
  if (!open_first_nal_unit(bs, &s, kOp, 1, 1, &nal_unit_type)) return false;
  NalReader r = bit_reader_open_nal_unit(&s);
  skip_bits(&r, 1);  // first_slice_segment_in_pic_flag
  read_ue(&r);       // slice_pic_parameter_set_id
  const uint32_t slice_type = read_ue(&r);
  if (ue_failed(bs, r, kOp)) return false;
  if (slice_type != 1) {
    log_printf(bs->log, kLogWarning, "slice_set_reference_frame_h265: Not P slice");
    return false;
  }
  if (!read_lsb_field(bs, &r, kOp, "log2_max_pic_order_cnt_lsb_minus4")) return false;
  if (read_bits(&r, 1) == 1) return false;  // short_term_ref_pic_set_sps_flag
  const uint32_t negative_pics = read_ue(&r);
  if (ue_failed(bs, r, kOp)) return false;
  if (negative_pics > kNegativePicsMax) {
    log_printf(bs->log, kLogWarning, "slice_set_reference_frame_h265: Unexpected num_negative_pics %u",
               negative_pics);
    return false;
  }
  if (negative_pics == 0) return false;
  read_ue(&r);  // num_positive_pics
  for (uint32_t i = 0; i < negative_pics; i++) {
    read_ue(&r);  // delta_poc_s0_minus1
    if (ue_failed(bs, r, kOp)) return false;
    // used_by_curr_pic_s0_flag[i], found in the raw bytes past the emulation-prevention bytes.
    const size_t index = raw_index(r, r.consumed / 8);
    if (index >= r.end) return false;
    if (!write_bit(data, size, index, static_cast<uint32_t>(r.consumed % 8), i == reference)) return false;
    skip_bits(&r, 1);
    if (i == reference) return true;
  }
  return false;
}

}  // namespace

void bitstream_init(Bitstream* bitstream, const Log* log, uint32_t codec) {
  bitstream->log = log;
  bitstream->codec = codec;
}

bool bitstream_parse_header(Bitstream* bitstream, const uint8_t* data, uint32_t size) {
  bitstream->log2_max_minus4 = 0;
  return bitstream->codec == 0 ? parse_sps_h264(bitstream, data, size)
                               : parse_sps_h265(bitstream, data, size);
}

bool bitstream_parse_slice(Bitstream* bitstream, const uint8_t* data, uint32_t size, SliceInfo* info) {
  return bitstream->codec == 0 ? parse_slice_h264(bitstream, data, size, info)
                               : parse_slice_h265(bitstream, data, size, info);
}

bool bitstream_set_reference_frame(Bitstream* bitstream, uint8_t* data, uint32_t size, uint32_t reference) {
  if (bitstream->codec == 0) return false;
  return slice_set_reference_frame_h265(bitstream, data, size, reference);
}

}  // namespace core
