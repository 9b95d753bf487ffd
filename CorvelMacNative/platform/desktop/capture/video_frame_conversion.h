// One captured video frame in its device format turned into a BGRA pixel buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "CorvelMacNative/platform/api/capture/pixel_buffer.h"

namespace platform::desktop {

// `v4l2PixelFormat` is YUYV, NV12 or MJPEG; `bytesPerLine` is the device's line length (0 for
// compressed frames). Null when the data is short, the format unknown or the picture does not
// decode.
std::shared_ptr<PixelBuffer> bgraOfVideoFrame(std::uint32_t v4l2PixelFormat, const std::uint8_t* data,
                                              std::size_t size, int width, int height,
                                              std::size_t bytesPerLine);

}  // namespace platform::desktop
