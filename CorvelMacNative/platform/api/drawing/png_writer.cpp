/*
 * Encodes a bitmap view to PNG in memory and, for files, passes the finished bytes to the atomic
 * file writer. libpng pushes its output through a callback into a vector, so encoding itself does
 * no disk work.
 */
#include "CorvelMacNative/platform/api/drawing/png_writer.h"

#include <png.h>

#include <algorithm>

#include "CorvelMacNative/platform/api/system/atomic_file.h"

namespace platform {

namespace {

// The io pointer is the output vector that encodePng registers with png_set_write_fn; the two must
// agree on its type.
void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void flushNothing(png_structp) {}

}  // namespace

std::optional<std::vector<std::uint8_t>> encodePng(const BitmapView& image) {
  if (image.width <= 0 || image.height <= 0 || image.pixels == nullptr ||
      !bitmapGeometryAllowed(image.width, image.height, static_cast<std::int64_t>(image.bytesPerRow))) {
    return std::nullopt;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> out;
  // Rows converted from premultiplied BGRA to straight RGBA, one at a time.
  std::vector<png_byte> row(static_cast<std::size_t>(image.width) * 4);
  // A libpng error jumps back here with a nonzero value, and both structs are released. The
  // vectors are created above this point so that the jump does not bypass their construction.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, appendBytes, flushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* in = image.row(y);
    for (int x = 0; x < image.width; ++x) {
      const unsigned a = in[4 * x + 3];
      const auto straight = [a](unsigned c) -> png_byte {
        // Half of alpha is added to round to nearest: 64 under alpha 128 gives 16384 / 128 = 128.
        // Zero alpha is handled first to avoid dividing by zero, and the cap covers colour bytes
        // larger than alpha.
        return a == 0 ? 0 : static_cast<png_byte>(std::min(255u, (c * 255 + a / 2) / a));
      };
      row[4 * x + 0] = straight(in[4 * x + 2]);
      row[4 * x + 1] = straight(in[4 * x + 1]);
      row[4 * x + 2] = straight(in[4 * x + 0]);
      row[4 * x + 3] = static_cast<png_byte>(a);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

bool writePngFile(const BitmapView& image, const std::string& path) {
  const auto bytes = encodePng(image);
  // A failed encode stops before the writer is called, so an existing file at the path is left
  // alone.
  return bytes && writeFileAtomically(path, bytes->data(), bytes->size());
}

}  // namespace platform
