// PNG files through libpng's simplified reader.

#include "CorvelMacNative/platform/api/drawing/image_file.h"

#include <png.h>

namespace platform {

// Reads in two stages: the header gives the size makeBitmap needs, then the pixels are decoded
// straight into the bitmap's own storage. Leaving between the stages requires freeing the reader's
// state by hand.
std::optional<Bitmap> decodePng(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return std::nullopt;
  }
  // sRGB bytes, blue-green-red-alpha, straight alpha; premultiplied below.
  image.format = PNG_FORMAT_BGRA;
  std::optional<Bitmap> bitmap = makeBitmap(image.width, image.height);
  if (!bitmap) {
    png_image_free(&image);
    return std::nullopt;
  }
  if (!png_image_finish_read(&image, nullptr, bitmap->pixels.data(),
                             static_cast<png_int_32>(bitmap->bytesPerRow()), nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < bitmap->pixels.size(); i += 4) {
    std::uint8_t* p = bitmap->pixels.data() + i;
    const unsigned alpha = p[3];
    if (alpha != 255) {
      for (int c = 0; c < 3; ++c) {
        // Adding 127 rounds to nearest: 201 under alpha 128 gives 25855 / 255 = 101, where plain
        // division would give 100.
        p[c] = static_cast<std::uint8_t>((p[c] * alpha + 127) / 255);
      }
    }
  }
  return bitmap;
}

}  // namespace platform
