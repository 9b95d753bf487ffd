// Test builders for H.264 and H.265 streams: a bit writer, emulation prevention, NAL units, and
// the parameter sets and slice headers the bitstream parser reads, with chosen field values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace core::test {

using Bytes = std::vector<uint8_t>;

// Writes fields most significant bit first; rbsp() adds the stop bit and alignment.
class BitWriter {
 public:
  BitWriter& u(uint32_t n, uint64_t value) {
    for (uint32_t i = n; i-- > 0;) bit((value >> i) & 1);
    return *this;
  }
  BitWriter& ue(uint32_t value) {
    const uint64_t v = uint64_t{value} + 1;
    uint32_t z = 0;
    while ((v >> (z + 1)) != 0) z++;
    u(z, 0);
    return u(z + 1, v);
  }
  size_t position() const { return bits_; }
  Bytes rbsp() const {
    BitWriter w = *this;
    w.bit(1);
    while (w.bits_ % 8 != 0) w.bit(0);
    return w.bytes_;
  }

 private:
  void bit(uint64_t b) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80u >> (bits_ % 8));
    bits_++;
  }
  Bytes bytes_;
  size_t bits_ = 0;
};

// Inserts emulation-prevention bytes.
inline Bytes escape(const Bytes& rbsp) {
  Bytes out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// 00 00 00 01, the NAL unit header, the escaped payload.
inline Bytes nal(std::initializer_list<uint8_t> header, const Bytes& rbsp) {
  Bytes out;
  for (uint8_t b : {0, 0, 0, 1}) out.push_back(b);
  for (uint8_t b : header) out.push_back(b);
  for (uint8_t b : escape(rbsp)) out.push_back(b);
  return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  for (uint8_t x : b) a.push_back(x);
  return a;
}

struct H264Sps {
  uint32_t profile_idc = 66;
  uint32_t chroma_format_idc = 1;
  bool scaling_matrix = false;
  uint32_t log2_max_frame_num_minus4 = 0;
};

inline Bytes h264_sps(const H264Sps& s) {
  BitWriter w;
  w.u(8, s.profile_idc).u(8, 0).u(8, 40).ue(0);
  if (s.profile_idc == 100 || s.profile_idc == 244) {
    w.ue(s.chroma_format_idc);
    if (s.chroma_format_idc == 3) w.u(1, 1);  // separate_colour_plane_flag
    w.ue(0).ue(0).u(1, 0).u(1, s.scaling_matrix ? 1 : 0);
  }
  w.ue(s.log2_max_frame_num_minus4).ue(2).ue(4).u(1, 1);  // and some fields after it
  return nal({0x67}, w.rbsp());
}

struct H265Sps {
  uint32_t chroma_format_idc = 1;
  bool conformance_window = false;
  uint32_t log2_max_poc_lsb_minus4 = 4;
};

inline Bytes h265_sps(const H265Sps& s) {
  BitWriter w;
  w.u(4, 0).u(3, 0).u(1, 1);                              // vps id, sub layers, nesting
  w.u(2, 0).u(1, 0).u(5, 1).u(32, 0x60000000).u(4, 0xb);  // profile
  w.u(43, 0).u(1, 0).u(8, 93);                            // reserved, flag, level
  w.ue(0).ue(s.chroma_format_idc);
  if (s.chroma_format_idc == 3) w.u(1, 0);
  w.ue(1280).ue(720).u(1, s.conformance_window ? 1 : 0);
  if (s.conformance_window) w.ue(0).ue(3).ue(5).ue(1000);
  w.ue(0).ue(0).ue(s.log2_max_poc_lsb_minus4).u(1, 1);
  return nal({0x42, 0x01}, w.rbsp());
}

// A video parameter set with a payload of payload_size bytes.
inline Bytes h265_vps(size_t payload_size) {
  Bytes rbsp(payload_size, 0x5a);
  return nal({0x40, 0x01}, rbsp);
}

inline Bytes h265_pps() { return nal({0x44, 0x01}, BitWriter().ue(0).ue(0).rbsp()); }

// An H.264 slice: nal_unit_type 1 or 5.
struct H264Slice {
  uint32_t nal_unit_type = 1;
  uint32_t slice_type = 0;
  uint32_t frame_num_bits = 4;
  bool override = false;
  std::vector<std::pair<uint32_t, uint32_t>> modifications = {};  // (idc, value); idc 3 ends
  bool modification_flag = false;
};

inline Bytes h264_slice(const H264Slice& s) {
  BitWriter w;
  w.ue(0).ue(s.slice_type).ue(0).u(s.frame_num_bits, 5);
  if (s.nal_unit_type == 5) w.ue(0);  // idr_pic_id (never read)
  w.u(1, s.override ? 1 : 0);
  if (s.override) w.ue(2);
  w.u(1, s.modification_flag ? 1 : 0);
  for (auto [idc, value] : s.modifications) {
    w.ue(idc);
    if (idc != 3) w.ue(value);
  }
  w.u(16, 0xabcd);
  return nal({static_cast<uint8_t>(0x40 | s.nal_unit_type)}, w.rbsp()) + Bytes(40, 0x77);
}

// An H.265 slice with its own short-term reference set.
struct H265Slice {
  uint32_t nal_unit_type = 1;
  uint32_t slice_type = 1;
  uint32_t pps_id = 0;
  uint32_t poc_lsb_bits = 8;
  uint32_t poc_lsb = 3;
  bool sps_set = false;
  std::vector<bool> used = {};        // used_by_curr_pic_s0_flag per negative entry
  std::vector<uint32_t> deltas = {};  // delta_poc_s0_minus1 per entry (0 when absent)
};

struct BuiltSlice {
  Bytes bytes;
  std::vector<size_t> flag_bits;  // payload bit position of each used_by_curr_pic_s0_flag
};

inline BuiltSlice h265_slice(const H265Slice& s) {
  BitWriter w;
  w.u(1, 1);
  if (s.nal_unit_type == 20) w.u(1, 0);
  w.ue(s.pps_id).ue(s.slice_type);
  BuiltSlice built;
  if (s.nal_unit_type != 20) {
    w.u(s.poc_lsb_bits, s.poc_lsb).u(1, s.sps_set ? 1 : 0);
    if (!s.sps_set) {
      w.ue(static_cast<uint32_t>(s.used.size())).ue(0);
      for (size_t i = 0; i < s.used.size(); i++) {
        w.ue(i < s.deltas.size() ? s.deltas[i] : 0);
        built.flag_bits.push_back(w.position());
        w.u(1, s.used[i] ? 1 : 0);
      }
    }
  }
  w.u(24, 0x123456);
  built.bytes = nal({static_cast<uint8_t>(s.nal_unit_type << 1), 0x01}, w.rbsp()) + Bytes(32, 0x66);
  return built;
}

}  // namespace core::test
