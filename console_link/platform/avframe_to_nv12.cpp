/*
 * Turns a decoded libavcodec frame into an 8-bit two-plane pixel buffer: luma, then interleaved
 * chroma. convert rejects what it cannot handle and picks one of two paths. Planar 8-bit frames go
 * to shareLuma, which lends out the frame's own luma memory and writes only the chroma; NV12 and
 * 10-bit frames go to copy, which fills both planes of a pooled buffer. Each path keeps its pool
 * between frames and rebuilds it when the picture's measurements change.
 */
#include "console_link/platform/avframe_to_nv12.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}
#include <libyuv/planar_functions.h>

#include <new>
#include <vector>

namespace linkplatform {

namespace {

// An unlisted or unspecified colour space gives no value, so the buffer carries no matrix rather
// than a guessed one.
std::optional<std::string> matrixAttachment(AVColorSpace space) {
  switch (space) {
    case AVCOL_SPC_BT709:
      return std::string(kYCbCrMatrix_ITU_R_709_2);
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return std::string(kYCbCrMatrix_ITU_R_601_4);
    case AVCOL_SPC_SMPTE240M:
      return std::string(kYCbCrMatrix_SMPTE_240M_1995);
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return std::string(kYCbCrMatrix_ITU_R_2020);
    default:
      return std::nullopt;
  }
}

// 10-bit samples to 8 bits (the top 8 bits: libyuv's scale 16384 for 10-bit input).
constexpr int kScale10To8 = 16384;

// The scale multiplies and then drops 16 bits, which divides by four: 1023 becomes 255 and 64
// becomes 16. Line sizes are in bytes but libyuv counts 16-bit samples, hence the halving.
void convert10Bit(const AVFrame& frame, PixelBuffer& out, int width, int height) {
  const int pairs = (width + 1) / 2;
  const int chromaRows = (height + 1) / 2;
  libyuv::Convert16To8Plane(reinterpret_cast<const uint16_t*>(frame.data[0]), frame.linesize[0] / 2,
                            out.baseAddressOfPlane(0), int(out.bytesPerRowOfPlane(0)), kScale10To8, width,
                            height);
  // The chroma is narrowed into temporary planes first, because MergeUVPlane takes 8-bit input. A
  // failed allocation here throws through convert to its caller.
  std::vector<uint8_t> cb(size_t(pairs) * size_t(chromaRows));
  std::vector<uint8_t> cr(cb.size());
  libyuv::Convert16To8Plane(reinterpret_cast<const uint16_t*>(frame.data[1]), frame.linesize[1] / 2,
                            cb.data(), pairs, kScale10To8, pairs, chromaRows);
  libyuv::Convert16To8Plane(reinterpret_cast<const uint16_t*>(frame.data[2]), frame.linesize[2] / 2,
                            cr.data(), pairs, kScale10To8, pairs, chromaRows);
  libyuv::MergeUVPlane(cb.data(), pairs, cr.data(), pairs, out.baseAddressOfPlane(1),
                       int(out.bytesPerRowOfPlane(1)), pairs, chromaRows);
}

}  // namespace

FrameToNv12::~FrameToNv12() { av_buffer_pool_uninit(&chromaPool_); }  // frees once lent planes return

PixelBufferRef FrameToNv12::convert(const AVFrame& frame) {
  const auto format = AVPixelFormat(frame.format);
  if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P && format != AV_PIX_FMT_NV12 &&
      format != AV_PIX_FMT_YUV420P10LE) {
    return nullptr;
  }
  if (frame.width < 1 || frame.height < 1) return nullptr;
  for (int plane = 0; plane < (format == AV_PIX_FMT_NV12 ? 2 : 3); ++plane) {
    // Strides are later cast to size_t, where a negative one would become huge.
    if (!frame.data[plane] || frame.linesize[plane] < 1) return nullptr;  // no negative strides
  }
  const bool fullRange = frame.color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P;
  const uint32_t pixelFormat = fullRange ? kPixelFormat420f : kPixelFormat420v;
  PixelBufferRef out = format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P
                           ? shareLuma(frame, pixelFormat)
                           : copy(frame, pixelFormat);
  if (out) out->setYCbCrMatrix(matrixAttachment(frame.colorspace));
  return out;
}

PixelBufferRef FrameToNv12::shareLuma(const AVFrame& frame, uint32_t pixelFormat) {
  const auto width = size_t(frame.width);
  const auto height = size_t(frame.height);
  const size_t pairs = (width + 1) / 2;
  const size_t chromaRows = (height + 1) / 2;
  // Rounds the row up to a multiple of 64 bytes: a width of 1366 gives 683 pairs, 1366 bytes, and
  // a stride of 1408.
  const size_t chromaStride = (pairs * 2 + 63) & ~size_t(63);
  const size_t chromaSize = chromaStride * chromaRows;
  if (!chromaPool_ || chromaPoolSize_ != chromaSize) {
    av_buffer_pool_uninit(&chromaPool_);
    chromaPool_ = av_buffer_pool_init(chromaSize, nullptr);
    chromaPoolSize_ = chromaPool_ ? chromaSize : 0;
    if (!chromaPool_) return nullptr;
  }
  AVBufferRef* chroma = av_buffer_pool_get(chromaPool_);
  // The clone adds references to the frame's buffers instead of copying pixels, so the luma stays
  // valid after the caller unreferences its frame.
  AVFrame* luma = av_frame_clone(&frame);
  const PixelBufferPlane planes[2] = {{frame.data[0], width, height, size_t(frame.linesize[0])},
                                      {chroma ? chroma->data : nullptr, pairs, chromaRows, chromaStride}};
  std::unique_ptr<PixelBuffer> buffer;
  if (chroma && luma) buffer = PixelBuffer::wrap(width, height, pixelFormat, planes);
  if (!buffer) {
    av_buffer_unref(&chroma);
    av_frame_free(&luma);
    return nullptr;
  }
  libyuv::MergeUVPlane(frame.data[1], frame.linesize[1], frame.data[2], frame.linesize[2], chroma->data,
                       int(chromaStride), int(pairs), int(chromaRows));
  try {
    // The buffer goes first, then the memory its planes point into. The lambda is mutable because
    // both release calls null the pointer they are given.
    return PixelBufferRef(buffer.release(), [luma, chroma](PixelBuffer* released) mutable {
      delete released;
      av_buffer_unref(&chroma);
      av_frame_free(&luma);
    });
  } catch (const std::bad_alloc&) {
    return nullptr;  // the deleter has already run
  }
}

PixelBufferRef FrameToNv12::copy(const AVFrame& frame, uint32_t pixelFormat) {
  const auto width = size_t(frame.width);
  const auto height = size_t(frame.height);
  if (!pool_ || pool_->width() != width || pool_->height() != height || pool_->pixelFormat() != pixelFormat) {
    pool_ = PixelBufferPool::create(width, height, pixelFormat);
    if (!pool_) return nullptr;
  }
  PixelBufferRef out = pool_->acquire();
  if (!out) return nullptr;
  const int w = frame.width;
  const int h = frame.height;
  if (frame.format == AV_PIX_FMT_NV12) {
    libyuv::CopyPlane(frame.data[0], frame.linesize[0], out->baseAddressOfPlane(0),
                      int(out->bytesPerRowOfPlane(0)), w, h);
    // Width is in bytes, two per chroma pair, so an odd width rounds up: 1919 copies 1920 bytes.
    libyuv::CopyPlane(frame.data[1], frame.linesize[1], out->baseAddressOfPlane(1),
                      int(out->bytesPerRowOfPlane(1)), (w + 1) & ~1, (h + 1) / 2);
  } else {
    // Only 10-bit planar frames get here, as convert sends the 8-bit planar ones to shareLuma.
    convert10Bit(frame, *out, w, h);
  }
  return out;
}

}  // namespace linkplatform
