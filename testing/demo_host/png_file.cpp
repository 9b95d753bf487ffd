/*
 * Encodes a picture held in memory as an 8-bit RGBA PNG, giving libpng one pointer per row so that
 * padded rows need no copying. Success is reported only after libpng has finished and the file has
 * closed.
 */
#include "testing/demo_host/png_file.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

bool writeBgraPng(const std::string& path, const uint8_t* pixels, int32_t width, int32_t height,
                  size_t rowBytes, std::string* error) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // Built before setjmp, so a long jump cannot skip its destructor.
  std::vector<png_const_bytep> rows(static_cast<size_t>(height));
  for (size_t y = 0; y < rows.size(); y++) rows[y] = pixels + y * rowBytes;
  volatile bool written = false;  // read after a long jump
  // libpng reports its errors by a long jump back here.
  if (info && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The bytes lie in memory as B, G, R, A; libpng swaps them to R, G, B, A as it writes.
    png_set_bgr(png);
    png_write_rows(png, const_cast<png_bytepp>(rows.data()), static_cast<png_uint_32>(height));
    png_write_end(png, nullptr);
    written = true;
  }
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk only here, so a failed close overrules an earlier success.
  if (fclose(file) != 0) written = false;
  if (!written) *error = path + ": the PNG could not be written";
  return written;
}
