// The requested video profile of a session and its presets.
#pragma once

#include <cstdint>

namespace core {

enum class Codec : int32_t {
  H264 = 0,
  H265 = 1,
  H265Hdr = 2,
};

struct ConnectVideoProfile {
  uint32_t width;
  uint32_t height;
  uint32_t max_fps;
  uint32_t bitrate;  // kbit/s
  Codec codec;
};

enum class VideoResolutionPreset : int32_t {
  P360 = 1,
  P540 = 2,
  P720 = 3,
  P1080 = 4,
};

// Width, height and bit rate of the preset (all 0 for an unknown one), the frame rate when it is
// 30 or 60 (else 0), codec H.264.
void video_profile_preset(ConnectVideoProfile* profile, VideoResolutionPreset resolution, uint32_t fps);

}  // namespace core
