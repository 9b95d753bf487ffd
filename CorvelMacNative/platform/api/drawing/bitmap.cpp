/*
 * Decides which image sizes are acceptable, allocates zeroed pixel blocks of those sizes and
 * paints clipped rectangles into them. makeBitmap puts each request through bitmapGeometryAllowed
 * before it touches memory. fillRect relies on the bitmap's width and height matching its pixel
 * block.
 */
#include "CorvelMacNative/platform/api/drawing/bitmap.h"

#include <algorithm>
#include <new>

namespace platform {

bool bitmapGeometryAllowed(std::int64_t width, std::int64_t height, std::int64_t bytesPerRow) {
  if (width < 1 || height < 1 || width > kMaxBitmapSide || height > kMaxBitmapSide) {
    return false;
  }
  // width, height <= 2^14 keep 4 x width exact; bytesPerRow is bounded before multiplying.
  if (bytesPerRow < 4 * width || bytesPerRow > kMaxBitmapBytes) {
    return false;
  }
  // At most 2^30 x 2^14 = 2^44, so the product cannot overflow. A packed 16384 x 16384 image comes
  // to exactly 2^30 bytes and still passes.
  return bytesPerRow * height <= kMaxBitmapBytes;
}

std::optional<Bitmap> makeBitmap(std::int64_t width, std::int64_t height) {
  if (!bitmapGeometryAllowed(width, height, 4 * std::max<std::int64_t>(width, 0))) {
    return std::nullopt;
  }
  Bitmap bitmap;
  bitmap.width = static_cast<int>(width);
  bitmap.height = static_cast<int>(height);
  try {
    bitmap.pixels.assign(static_cast<std::size_t>(4 * width * height), 0);
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // within the limits, but more than this machine can spare now
  }
  return bitmap;
}

void fillRect(Bitmap& bitmap, int x, int y, int width, int height, std::uint8_t blue, std::uint8_t green,
              std::uint8_t red, std::uint8_t alpha) {
  // Clipping in 64 bits keeps x + width from overflowing an int. With x = -3 and width = 10,
  // columns 0 to 6 are filled; a zero or negative width leaves right <= left and nothing is
  // written.
  const std::int64_t left = std::max<std::int64_t>(x, 0);
  const std::int64_t top = std::max<std::int64_t>(y, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{x} + width, bitmap.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{y} + height, bitmap.height);
  for (std::int64_t row = top; row < bottom; ++row) {
    std::uint8_t* p = bitmap.row(static_cast<int>(row)) + 4 * left;
    for (std::int64_t col = left; col < right; ++col, p += 4) {
      p[0] = blue;
      p[1] = green;
      p[2] = red;
      p[3] = alpha;
    }
  }
}

}  // namespace platform
