#pragma once
// Turns pictures decoded by libavcodec into NV12 pixel buffers as the platform decoder outputs
// them: '420f' for full-range video, '420v' otherwise, with the YCbCr matrix attachment taken
// from the stream's colour description (none when the stream does not say).
//
// 8-bit planar pictures share libavcodec's luma plane (the buffer holds a reference to the
// decoded frame, which the decoder never writes again) and get an interleaved chroma plane of
// their own; other formats are copied.

#include <cstddef>
#include <memory>

#include "console_link/platform/pixel_buffer.h"
#include "console_link/platform/pixel_buffer_pool.h"

struct AVFrame;
struct AVBufferPool;

namespace linkplatform {

class FrameToNv12 {
 public:
  FrameToNv12() = default;
  ~FrameToNv12();
  FrameToNv12(const FrameToNv12&) = delete;
  FrameToNv12& operator=(const FrameToNv12&) = delete;

  // Accepts 8-bit 4:2:0 (planar or NV12) and 10-bit planar 4:2:0, which is reduced to 8 bits.
  // Null for another pixel format or when no memory can be had.
  PixelBufferRef convert(const AVFrame& frame);

 private:
  PixelBufferRef shareLuma(const AVFrame& frame, uint32_t pixelFormat);
  PixelBufferRef copy(const AVFrame& frame, uint32_t pixelFormat);

  std::shared_ptr<PixelBufferPool> pool_;  // copied pictures
  AVBufferPool* chromaPool_ = nullptr;     // chroma planes of shared-luma pictures
  size_t chromaPoolSize_ = 0;
};

}  // namespace linkplatform
