#include "CorvelMacNative/platform/desktop/capture/video_frame_conversion.h"

#include <jpeglib.h>
#include <libyuv/convert_argb.h>
#include <linux/videodev2.h>

#include <climits>
#include <csetjmp>
#include <cstdio>

namespace platform::desktop {

namespace {

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// A JPEG picture of exactly width x height into the buffer's BGRA rows. libjpeg-turbo decodes
// its full-range YCbCr as such (libyuv's MJPEG path reads it as studio range and stretches the
// colours), and fills in the standard Huffman tables that camera frames leave out.
bool decodeJpeg(const std::uint8_t* data, std::size_t size, PixelBuffer& out) {
  jpeg_decompress_struct decompress{};
  JpegErrors errors{};
  decompress.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = [](j_common_ptr common) {
    std::longjmp(reinterpret_cast<JpegErrors*>(common->err)->jump, 1);
  };
  // Damaged frames are common on a busy bus; they are skipped without a word.
  errors.manager.output_message = [](j_common_ptr) {};
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&decompress);
    return false;
  }
  jpeg_create_decompress(&decompress);
  jpeg_mem_src(&decompress, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&decompress, TRUE) != JPEG_HEADER_OK ||
      decompress.image_width != static_cast<JDIMENSION>(out.width()) ||
      decompress.image_height != static_cast<JDIMENSION>(out.height())) {
    jpeg_destroy_decompress(&decompress);
    return false;
  }
  decompress.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&decompress);
  while (decompress.output_scanline < decompress.output_height) {
    JSAMPROW row =
        out.mutableBaseAddress() + static_cast<std::size_t>(decompress.output_scanline) * out.bytesPerRow();
    jpeg_read_scanlines(&decompress, &row, 1);
  }
  jpeg_finish_decompress(&decompress);
  jpeg_destroy_decompress(&decompress);
  return true;
}

}  // namespace

std::shared_ptr<PixelBuffer> bgraOfVideoFrame(std::uint32_t v4l2PixelFormat, const std::uint8_t* data,
                                              std::size_t size, int width, int height,
                                              std::size_t bytesPerLine) {
  if (data == nullptr || width < 1 || height < 1) return nullptr;
  const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  std::shared_ptr<PixelBuffer> out = PixelBuffer::make(width, height, 4 * w);
  if (!out) return nullptr;
  const int outStride = static_cast<int>(out->bytesPerRow());
  // libyuv's ARGB is B, G, R, A in memory: the buffer's BGRA.
  switch (v4l2PixelFormat) {
    case V4L2_PIX_FMT_YUYV: {
      const std::size_t stride = bytesPerLine != 0 ? bytesPerLine : 2 * w;
      if (stride < 2 * w || stride > INT32_MAX || size / stride < h) return nullptr;
      if (libyuv::YUY2ToARGB(data, static_cast<int>(stride), out->mutableBaseAddress(), outStride, width,
                             height) != 0)
        return nullptr;
      return out;
    }
    case V4L2_PIX_FMT_NV12: {
      const std::size_t stride = bytesPerLine != 0 ? bytesPerLine : w;
      if (stride < w || stride > INT32_MAX) return nullptr;
      const std::size_t lumaSize = stride * h, chromaRows = (h + 1) / 2;
      if (size / stride < h + chromaRows) return nullptr;
      if (libyuv::NV12ToARGB(data, static_cast<int>(stride), data + lumaSize, static_cast<int>(stride),
                             out->mutableBaseAddress(), outStride, width, height) != 0)
        return nullptr;
      return out;
    }
    case V4L2_PIX_FMT_MJPEG:
      if (size > ULONG_MAX || !decodeJpeg(data, size, *out)) return nullptr;
      return out;
    default:
      return nullptr;
  }
}

}  // namespace platform::desktop
