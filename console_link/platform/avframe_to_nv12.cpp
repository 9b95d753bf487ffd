#include "console_link/platform/avframe_to_nv12.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

#include <vector>

namespace platform {

namespace {

std::optional<std::string> matrixAttachment(AVColorSpace space) {
  switch (space) {
    case AVCOL_SPC_BT709: return std::string(kYCbCrMatrix_ITU_R_709_2);
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return std::string(kYCbCrMatrix_ITU_R_601_4);
    case AVCOL_SPC_SMPTE240M: return std::string(kYCbCrMatrix_SMPTE_240M_1995);
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return std::string(kYCbCrMatrix_ITU_R_2020);
    default: return std::nullopt;
  }
}

// 10-bit samples to 8 bits (the top 8 bits: libyuv's scale 16384 for 10-bit input).
constexpr int kScale10To8 = 16384;

void convert10Bit(const AVFrame& frame, PixelBuffer& out, int width, int height) {
  const int pairs = (width + 1) / 2;
  const int chromaRows = (height + 1) / 2;
  libyuv::Convert16To8Plane(reinterpret_cast<const uint16_t*>(frame.data[0]), frame.linesize[0] / 2,
                            out.baseAddressOfPlane(0), int(out.bytesPerRowOfPlane(0)), kScale10To8, width, height);
  std::vector<uint8_t> cb(size_t(pairs) * size_t(chromaRows));
  std::vector<uint8_t> cr(cb.size());
  libyuv::Convert16To8Plane(reinterpret_cast<const uint16_t*>(frame.data[1]), frame.linesize[1] / 2, cb.data(), pairs,
                            kScale10To8, pairs, chromaRows);
  libyuv::Convert16To8Plane(reinterpret_cast<const uint16_t*>(frame.data[2]), frame.linesize[2] / 2, cr.data(), pairs,
                            kScale10To8, pairs, chromaRows);
  libyuv::MergeUVPlane(cb.data(), pairs, cr.data(), pairs, out.baseAddressOfPlane(1), int(out.bytesPerRowOfPlane(1)),
                       pairs, chromaRows);
}

}  // namespace

PixelBufferRef convertFrameToNv12(const AVFrame& frame, std::shared_ptr<PixelBufferPool>& pool) {
  const auto format = AVPixelFormat(frame.format);
  if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P && format != AV_PIX_FMT_NV12 &&
      format != AV_PIX_FMT_YUV420P10LE) {
    return nullptr;
  }
  if (frame.width < 1 || frame.height < 1) return nullptr;
  for (int plane = 0; plane < (format == AV_PIX_FMT_NV12 ? 2 : 3); ++plane) {
    if (!frame.data[plane] || frame.linesize[plane] < 1) return nullptr;  // no negative strides
  }
  const bool fullRange = frame.color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P;
  const uint32_t pixelFormat = fullRange ? kPixelFormat420f : kPixelFormat420v;
  const auto width = size_t(frame.width);
  const auto height = size_t(frame.height);
  if (!pool || pool->width() != width || pool->height() != height || pool->pixelFormat() != pixelFormat) {
    pool = PixelBufferPool::create(width, height, pixelFormat);
    if (!pool) return nullptr;
  }
  PixelBufferRef out = pool->acquire();
  if (!out) return nullptr;

  const int w = frame.width;
  const int h = frame.height;
  uint8_t* dstY = out->baseAddressOfPlane(0);
  uint8_t* dstUV = out->baseAddressOfPlane(1);
  const int strideY = int(out->bytesPerRowOfPlane(0));
  const int strideUV = int(out->bytesPerRowOfPlane(1));
  switch (format) {
    case AV_PIX_FMT_NV12:
      libyuv::CopyPlane(frame.data[0], frame.linesize[0], dstY, strideY, w, h);
      libyuv::CopyPlane(frame.data[1], frame.linesize[1], dstUV, strideUV, (w + 1) & ~1, (h + 1) / 2);
      break;
    case AV_PIX_FMT_YUV420P10LE:
      convert10Bit(frame, *out, w, h);
      break;
    default:
      libyuv::I420ToNV12(frame.data[0], frame.linesize[0], frame.data[1], frame.linesize[1], frame.data[2],
                         frame.linesize[2], dstY, strideY, dstUV, strideUV, w, h);
      break;
  }
  out->setYCbCrMatrix(matrixAttachment(frame.colorspace));
  return out;
}

}  // namespace platform
