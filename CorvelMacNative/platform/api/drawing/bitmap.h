#pragma once
// Pixel images as the platform layer hands them around: premultiplied BGRA, four bytes a pixel
// in the memory order blue, green, red, alpha, rows from the top of the image down.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

// Largest image side and pixel block any bitmap may have; checked before anything is allocated.
inline constexpr std::int64_t kMaxBitmapSide = 16384;
inline constexpr std::int64_t kMaxBitmapBytes = std::int64_t{1} << 30;

// A borrowed image: pixels owned elsewhere, rows bytesPerRow apart (bytes past 4 x width in a row
// are ignored).
struct BitmapView {
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;
  const std::uint8_t* pixels = nullptr;

  const std::uint8_t* row(int y) const { return pixels + static_cast<std::size_t>(y) * bytesPerRow; }
};

// An owned image with tightly packed rows (bytesPerRow = 4 x width).
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  std::size_t bytesPerRow() const { return static_cast<std::size_t>(width) * 4; }
  std::uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * bytesPerRow(); }
  const std::uint8_t* row(int y) const { return pixels.data() + static_cast<std::size_t>(y) * bytesPerRow(); }
  BitmapView view() const { return {width, height, bytesPerRow(), pixels.data()}; }
};

// True when a width x height image with the given row stride is within the limits above and
// its rows hold at least 4 x width bytes.
bool bitmapGeometryAllowed(std::int64_t width, std::int64_t height, std::int64_t bytesPerRow);

// A zero-filled (transparent) bitmap, or nothing when the size is outside the limits or the
// memory for it cannot be had.
std::optional<Bitmap> makeBitmap(std::int64_t width, std::int64_t height);

// Fills a rectangle (top-left origin, clipped to the bitmap) with one premultiplied colour.
void fillRect(Bitmap& bitmap, int x, int y, int width, int height, std::uint8_t blue, std::uint8_t green,
              std::uint8_t red, std::uint8_t alpha);

}  // namespace platform
