#pragma once
// Turns a picture decoded by libavcodec into an NV12 pixel buffer as the platform decoder outputs
// it: '420f' for full-range video, '420v' otherwise, with the YCbCr matrix attachment taken from
// the stream's colour description (none when the stream does not say).

#include <memory>

#include "console_link/platform/pixel_buffer.h"
#include "console_link/platform/pixel_buffer_pool.h"

struct AVFrame;

namespace platform {

// Accepts 8-bit 4:2:0 (planar or NV12) and 10-bit planar 4:2:0, which is reduced to 8 bits.
// `pool` is replaced when the picture's size or format differs from its own. Null for another
// pixel format or when no buffer can be had.
PixelBufferRef convertFrameToNv12(const AVFrame& frame, std::shared_ptr<PixelBufferPool>& pool);

}  // namespace platform
