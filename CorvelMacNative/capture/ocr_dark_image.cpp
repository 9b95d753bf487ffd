/*
 * Decides whether an image is dark and makes an enhanced copy for text recognition. The test works
 * on a small thumbnail, so its cost after scaling does not depend on the image size. The
 * enhancement leaves the caller's pixels alone and runs its filters in place on the copy.
 */
#include "CorvelMacNative/capture/ocr_dark_image.h"

#include "CorvelMacNative/platform/api/drawing/bitmap_scale.h"
#include "CorvelMacNative/platform/api/drawing/image_filters.h"

#include <algorithm>
#include <array>

namespace capture {
namespace {

constexpr int kThumbWidth = 32;
constexpr int kThumbHeight = 18;
constexpr int kThumbPixels = kThumbWidth * kThumbHeight;  // 576
constexpr int kP95Count = 546;                            // the 95th percentile is reached past 546 pixels

}  // namespace

bool isDarkImage(const platform::BitmapView& image) {
  const std::optional<platform::Bitmap> thumb = platform::scaleBitmap(image, kThumbWidth, kThumbHeight);
  if (!thumb) {
    return false;
  }
  std::array<int, 256> histogram{};
  int sum = 0;
  for (std::size_t i = 0; i < thumb->pixels.size(); i += 4) {
    const std::uint8_t* p = thumb->pixels.data() + i;
    // Pixels are stored blue, green, red. The weights add up to 256, so the shift brings white
    // back to 255 and the histogram index stays in range.
    const int luminance = (77 * p[2] + 150 * p[1] + 29 * p[0]) >> 8;
    ++histogram[static_cast<std::size_t>(luminance)];
    sum += luminance;
  }
  int p95 = 255;
  for (int level = 0, running = 0; level < 256; ++level) {
    running += histogram[static_cast<std::size_t>(level)];
    // If 60 of the 576 pixels are at 255, only 516 lie below, so p95 is 255 and the image is not
    // dark whatever its mean.
    if (running > kP95Count) {
      p95 = level;
      break;
    }
  }
  return sum / static_cast<double>(kThumbPixels) < 158.0 && p95 <= 177;
}

std::optional<platform::Bitmap> enhanceDarkImage(const platform::BitmapView& image) {
  std::optional<platform::Bitmap> out = platform::makeBitmap(image.width, image.height);
  if (!out || image.pixels == nullptr) {
    return std::nullopt;
  }
  for (int y = 0; y < image.height; ++y) {
    std::copy_n(image.row(y), out->bytesPerRow(), out->row(y));
  }
  platform::gammaAdjust(*out, 0.78);
  platform::colorControls(*out, /*saturation=*/0.0, /*brightness=*/0.03, /*contrast=*/1.18);
  platform::sharpenLuminance(*out, 0.38);
  return out;
}

}  // namespace capture
