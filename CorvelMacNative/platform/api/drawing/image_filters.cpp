/*
 * Recolours premultiplied BGRA bitmaps in place, row by row. Gamma and colour control divide out
 * alpha, work on the straight colour and multiply alpha back in, while sharpening works on the
 * premultiplied values and caps them at alpha. All three write through the same rounding step and
 * never touch the alpha byte.
 */
#include "CorvelMacNative/platform/api/drawing/image_filters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace platform {
namespace {

constexpr double kLumaRed = 0.2126;
constexpr double kLumaGreen = 0.7152;
constexpr double kLumaBlue = 0.0722;

std::uint8_t toByte(double v) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

// Calls fn(r, g, b) on every pixel's straight (not premultiplied) colour in 0..1 and stores the
// result premultiplied again. Fully transparent pixels stay as they are.
template <typename Fn>
void forEachColour(Bitmap& bitmap, Fn fn) {
  for (int y = 0; y < bitmap.height; ++y) {
    std::uint8_t* p = bitmap.row(y);
    for (int x = 0; x < bitmap.width; ++x, p += 4) {
      const double alpha = p[3] / 255.0;
      if (p[3] == 0) {
        continue;
      }
      // A stored 64 under alpha 128 is a straight 0.5. The cap handles a colour byte larger than
      // its alpha, which would otherwise exceed 1.
      double r = std::min(1.0, p[2] / 255.0 / alpha);
      double g = std::min(1.0, p[1] / 255.0 / alpha);
      double b = std::min(1.0, p[0] / 255.0 / alpha);
      fn(r, g, b);
      p[0] = toByte(b * alpha);
      p[1] = toByte(g * alpha);
      p[2] = toByte(r * alpha);
    }
  }
}

}  // namespace

void gammaAdjust(Bitmap& bitmap, double power) {
  // Opaque pixels (the usual case) go through a table; others are computed on straight colour.
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    table[static_cast<std::size_t>(i)] = toByte(std::pow(i / 255.0, power));
  }
  for (int y = 0; y < bitmap.height; ++y) {
    std::uint8_t* p = bitmap.row(y);
    for (int x = 0; x < bitmap.width; ++x, p += 4) {
      // The table is indexed by the stored byte, which equals the straight colour only when alpha
      // is 255.
      if (p[3] == 255) {
        p[0] = table[p[0]];
        p[1] = table[p[1]];
        p[2] = table[p[2]];
      } else if (p[3] != 0) {
        const double alpha = p[3] / 255.0;
        for (int c = 0; c < 3; ++c) {
          p[c] = toByte(std::pow(std::min(1.0, p[c] / 255.0 / alpha), power) * alpha);
        }
      }
    }
  }
}

void colorControls(Bitmap& bitmap, double saturation, double brightness, double contrast) {
  forEachColour(bitmap, [&](double& r, double& g, double& b) {
    const double luma = kLumaRed * r + kLumaGreen * g + kLumaBlue * b;
    for (double* c : {&r, &g, &b}) {
      // Values may leave 0..1 between the steps, since only the final result is clamped. With
      // contrast 2, a mixed value of 0.6 plus brightness 0.1 becomes (0.7 - 0.5) x 2 + 0.5 = 0.9.
      double v = luma + (*c - luma) * saturation;
      v += brightness;
      *c = std::clamp((v - 0.5) * contrast + 0.5, 0.0, 1.0);
    }
  });
}

void sharpenLuminance(Bitmap& bitmap, double sharpness) {
  const int w = bitmap.width;
  const int h = bitmap.height;
  if (w < 1 || h < 1) {
    return;
  }
  // Luma of the premultiplied values; the delta is added to premultiplied colour scaled by alpha.
  std::vector<float> luma(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* p = bitmap.row(y);
    for (int x = 0; x < w; ++x, p += 4) {
      luma[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
          static_cast<float>((kLumaRed * p[2] + kLumaGreen * p[1] + kLumaBlue * p[0]) / 255.0);
    }
  }
  // Neighbours are read from the saved luma, not from the bitmap, because earlier pixels have
  // already been overwritten by the time later ones need them.
  auto at = [&](int x, int y) {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return luma[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
  };
  for (int y = 0; y < h; ++y) {
    std::uint8_t* p = bitmap.row(y);
    for (int x = 0; x < w; ++x, p += 4) {
      const float blurred = (4 * at(x, y) + 2 * (at(x - 1, y) + at(x + 1, y) + at(x, y - 1) + at(x, y + 1)) +
                             at(x - 1, y - 1) + at(x + 1, y - 1) + at(x - 1, y + 1) + at(x + 1, y + 1)) /
                            16.0f;
      // A lone pixel of luma 1 among zeros blurs to 4/16 = 0.25, so at sharpness 1 it gains 0.75.
      // Flat areas give a delta of 0.
      const double delta = sharpness * (at(x, y) - blurred);
      const double alpha = p[3] / 255.0;
      for (int c = 0; c < 3; ++c) {
        // No colour byte may exceed alpha in premultiplied form, so alpha is the ceiling; a fully
        // transparent pixel ends up 0.
        p[c] = toByte(std::min(p[c] / 255.0 + delta, alpha));
      }
    }
  }
}

}  // namespace platform
