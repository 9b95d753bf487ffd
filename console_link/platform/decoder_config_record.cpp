#include "console_link/platform/decoder_config_record.h"

#include <algorithm>

namespace linkplatform {

namespace {

constexpr uint8_t kLengthSizeMinusOne = 3;  // 4-byte NAL unit lengths

void putU16(std::vector<uint8_t>& out, size_t value) {
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

void putSet(std::vector<uint8_t>& out, const std::vector<uint8_t>& set) {
  putU16(out, set.size());
  out.insert(out.end(), set.begin(), set.end());
}

std::vector<uint8_t> avcC(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
  if (sps.size() < 4) return {};  // profile, constraint flags and level follow the NAL header
  std::vector<uint8_t> out = {1, sps[1], sps[2], sps[3], uint8_t(0xFC | kLengthSizeMinusOne), 0xE1};
  putSet(out, sps);
  out.push_back(1);
  putSet(out, pps);
  return out;
}

std::vector<uint8_t> hvcC(const std::vector<uint8_t>& vps, const std::vector<uint8_t>& sps,
                          const std::vector<uint8_t>& pps) {
  std::vector<uint8_t> out(23, 0);
  out[0] = 1;  // configuration version
  // General profile, tier, compatibility, constraint flags and level (12 bytes) as the SPS carries
  // them after its 2-byte NAL header and the byte holding the VPS id and sub-layer count.
  if (sps.size() >= 15) std::copy(sps.begin() + 3, sps.begin() + 15, out.begin() + 1);
  out[13] = 0xF0;                                 // min_spatial_segmentation_idc 0
  out[15] = 0xFC;                                 // parallelism type unknown
  out[16] = 0xFD;                                 // chroma format 4:2:0
  out[17] = 0xF8;                                 // luma bit depth as coded (decoder reads the SPS)
  out[18] = 0xF8;                                 // chroma bit depth as coded
  out[21] = uint8_t(0x08 | kLengthSizeMinusOne);  // one temporal layer, 4-byte lengths
  out[22] = 3;                                    // arrays: VPS, SPS, PPS
  const uint8_t types[3] = {32, 33, 34};
  const std::vector<uint8_t>* sets[3] = {&vps, &sps, &pps};
  for (int i = 0; i < 3; ++i) {
    out.push_back(uint8_t(0x80 | types[i]));  // array complete
    putU16(out, 1);
    putSet(out, *sets[i]);
  }
  return out;
}

}  // namespace

std::vector<uint8_t> makeDecoderConfigRecord(VideoCodec codec,
                                             std::span<const std::vector<uint8_t>> parameterSets) {
  const size_t expected = codec == VideoCodec::H264 ? 2 : 3;
  if (parameterSets.size() != expected) return {};
  for (const std::vector<uint8_t>& set : parameterSets) {
    if (set.empty() || set.size() > kMaxParameterSetSize) return {};
  }
  if (codec == VideoCodec::H264) return avcC(parameterSets[0], parameterSets[1]);
  return hvcC(parameterSets[0], parameterSets[1], parameterSets[2]);
}

}  // namespace linkplatform
