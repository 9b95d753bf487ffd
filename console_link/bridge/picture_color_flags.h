#pragma once
// The colour flags of a decoded picture, as the video region and the BGRA read-back use them:
// bit 0 full-range video ('420f'), bit 1 the BT.601 matrix (clear: BT.709).

#include <cstdint>

#include "console_link/platform/pixel_buffer.h"

namespace bridge {

// The BT.601 bit follows the picture's YCbCr matrix attachment: set for the BT.601 constant,
// clear for any other value; without an attachment, set for pictures below 720 lines (standard
// definition is taken as BT.601).
int32_t pictureColorFlags(const linkplatform::PixelBuffer& picture);

}  // namespace bridge
