// Test builder: cuts an access unit into the units of one video frame as the console sends them
// (k source units with their padding prefix, m Cauchy FEC units made by jerasure's encoder) and
// makes the TakionAvPacket of each unit.
#pragma once

#include <jerasure.h>
#include <jerasure/cauchy.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "console_link/core/takion/takion_av_packet.h"

namespace core::test {

struct VideoUnits {
  size_t unit_size = 0;                     // U
  uint32_t k = 0;                           // source units
  uint32_t m = 0;                           // FEC units
  std::vector<std::vector<uint8_t>> units;  // full form, U bytes each, source then FEC
  std::vector<size_t> sent_sizes;           // what a packet carries of each unit

  // The packet of unit i of frame `frame_index` (points into `units`).
  TakionAvPacket packet(uint32_t i, uint16_t frame_index = 0, uint8_t adaptive_stream_index = 0) const {
    TakionAvPacket p{};
    p.frame_index = frame_index;
    p.is_video = true;
    p.unit_index = static_cast<uint16_t>(i);
    p.units_in_frame_total = static_cast<uint16_t>(k + m);
    p.units_in_frame_fec = static_cast<uint16_t>(m);
    p.adaptive_stream_index = adaptive_stream_index;
    p.data = units[i].data();
    p.data_size = sent_sizes[i];
    return p;
  }
};

// Splits `frame` into k source units of full size unit_size (content up to unit_size - 2 bytes
// each, the last one padded) and adds m FEC units (none when m is 0 or k + m exceeds 256).
inline VideoUnits make_video_units(const std::vector<uint8_t>& frame, size_t unit_size, uint32_t m) {
  VideoUnits v;
  v.unit_size = unit_size;
  v.m = m;
  const size_t content = unit_size - 2;
  v.k = static_cast<uint32_t>(std::max<size_t>(1, (frame.size() + content - 1) / content));
  for (uint32_t i = 0; i < v.k; i++) {
    std::vector<uint8_t> unit(unit_size, 0);
    const size_t begin = i * content;
    const size_t n = std::min(content, frame.size() - std::min(frame.size(), begin));
    const size_t padding = content - n;
    unit[0] = static_cast<uint8_t>(padding >> 8);
    unit[1] = static_cast<uint8_t>(padding);
    std::copy_n(frame.begin() + static_cast<ptrdiff_t>(begin), n, unit.begin() + 2);
    v.units.push_back(unit);
    v.sent_sizes.push_back(unit_size - padding);
  }
  for (uint32_t j = 0; j < m; j++) {
    v.units.emplace_back(unit_size, 0);
    v.sent_sizes.push_back(unit_size);
  }
  if (m > 0 && v.k + m <= 256) {
    int* matrix = cauchy_original_coding_matrix(static_cast<int>(v.k), static_cast<int>(m), 8);
    std::vector<char*> data, coding;
    for (uint32_t i = 0; i < v.k; i++) data.push_back(reinterpret_cast<char*>(v.units[i].data()));
    for (uint32_t j = 0; j < m; j++) coding.push_back(reinterpret_cast<char*>(v.units[v.k + j].data()));
    jerasure_matrix_encode(static_cast<int>(v.k), static_cast<int>(m), 8, matrix, data.data(), coding.data(),
                           static_cast<int>(unit_size));
    free(matrix);
  }
  return v;
}

// Deterministic bytes for a frame.
inline std::vector<uint8_t> pattern_bytes(size_t size, uint32_t seed = 1) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

}  // namespace core::test
