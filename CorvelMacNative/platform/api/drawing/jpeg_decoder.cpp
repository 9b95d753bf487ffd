// JPEG files through libjpeg (libjpeg-turbo's extended colour spaces give BGRA directly).

#include "CorvelMacNative/platform/api/drawing/image_file.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace platform {
namespace {

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

[[noreturn]] void onError(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Warnings about damaged data are not printed; a fatal one still ends the decode through onError.
void onMessage(j_common_ptr) {}

// Decodes into bitmap; false on any libjpeg error. Kept free of objects with destructors because
// errors leave through longjmp.
bool decodeInto(const std::vector<std::uint8_t>& bytes, std::optional<Bitmap>& bitmap) {
  jpeg_decompress_struct info;
  ErrorManager errors;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = onError;
  errors.base.output_message = onMessage;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_EXT_BGRA;
  bitmap = makeBitmap(info.image_width, info.image_height);
  if (!bitmap) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_start_decompress(&info);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = bitmap->row(static_cast<int>(info.output_scanline));
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

std::optional<Bitmap> decodeJpeg(const std::vector<std::uint8_t>& bytes) {
  std::optional<Bitmap> bitmap;
  if (!decodeInto(bytes, bitmap)) {
    return std::nullopt;
  }
  return bitmap;
}

}  // namespace platform
