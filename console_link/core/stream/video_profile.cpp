/*
 * Turns a resolution preset and a frame rate into a complete connect profile, overwriting every
 * field so that nothing set in it earlier survives.
 */
#include "console_link/core/stream/video_profile.h"

namespace core {

void video_profile_preset(ConnectVideoProfile* profile, VideoResolutionPreset resolution, uint32_t fps) {
  struct Preset {
    uint32_t width, height, bitrate;
  };
  Preset preset{0, 0, 0};
  switch (resolution) {
    case VideoResolutionPreset::P360:
      preset = {640, 360, 2000};
      break;
    case VideoResolutionPreset::P540:
      preset = {960, 540, 6000};
      break;
    case VideoResolutionPreset::P720:
      preset = {1280, 720, 10000};
      break;
    case VideoResolutionPreset::P1080:
      preset = {1920, 1080, 15000};
      break;
  }
  profile->width = preset.width;
  profile->height = preset.height;
  profile->bitrate = preset.bitrate;
  // 60 stays 60, while 50 or 120 becomes 0 instead of being rounded to 30 or 60.
  profile->max_fps = fps == 30 || fps == 60 ? fps : 0;
  profile->codec = Codec::H264;
}

}  // namespace core
