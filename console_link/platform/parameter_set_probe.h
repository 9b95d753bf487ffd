#pragma once
// Checks that a stream's parameter sets fit together and describe a picture, the way the platform
// does when it makes a format description: libavcodec's bitstream parser reads the sets and the
// header of a synthetic key-frame slice that refers to the PPS; the picture size it then knows
// is the format's size. Sets that do not parse, are longer than a decoder configuration record
// carries, or a PPS that names a missing SPS (or an SPS a missing VPS), give no size.

#include <cstdint>
#include <vector>

#include "console_link/platform/decoder_backend.h"

namespace linkplatform {

struct PictureSize {
  int32_t width = 0;
  int32_t height = 0;
};

// `parameterSets` in format order (H.264: SPS, PPS; HEVC: VPS, SPS, PPS). A zero size on failure.
PictureSize probeParameterSets(VideoCodec codec, const std::vector<std::vector<uint8_t>>& parameterSets);

}  // namespace linkplatform
