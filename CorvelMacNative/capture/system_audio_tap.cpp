#include "CorvelMacNative/capture/system_audio_tap.h"

#include <algorithm>

namespace capture {

void convertFloatToInt16(std::int16_t* destination, std::size_t count, const float* source) {
  for (std::size_t i = 0; i < count; ++i) {
    const float x = source[i];
    destination[i] =
        x < 1.0f ? static_cast<std::int16_t>(std::max(x, -1.0f) * 32767.0f) : std::int16_t{32767};
  }
}

}  // namespace capture
