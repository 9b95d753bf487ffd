#pragma once
// The decoder configuration records that carry a stream's parameter sets out of band: 'avcC' for
// H.264 (SPS, PPS) and 'hvcC' for HEVC (VPS, SPS, PPS), with 4-byte NAL unit lengths. This is the
// form in which a format description hands its parameter sets to the decoder.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "console_link/platform/decoder_backend.h"

namespace linkplatform {

// Longest parameter set a record carries (its length field has 16 bits).
inline constexpr size_t kMaxParameterSetSize = 0xFFFF;

// Empty when a set is missing or empty, a set is longer than kMaxParameterSetSize, or the count is not
// the codec's (H.264: SPS, PPS; HEVC: VPS, SPS, PPS, in that order).
std::vector<uint8_t> makeDecoderConfigRecord(VideoCodec codec,
                                             std::span<const std::vector<uint8_t>> parameterSets);

}  // namespace linkplatform
