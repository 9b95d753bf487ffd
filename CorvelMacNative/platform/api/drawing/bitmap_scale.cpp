/*
 * Resizes an image by weighted averaging, one axis at a time. footprints works out once per axis
 * which source pixels feed each destination pixel, and scaleBitmap applies the column weights
 * within a source row, then adds those rows up by the row weights. Sums stay in floats until a
 * destination row is complete, so rounding happens once.
 */
#include "CorvelMacNative/platform/api/drawing/bitmap_scale.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace platform {
namespace {

// The source pixels one destination pixel covers along one axis, with their weights (summing to 1).
struct Footprint {
  int first = 0;
  std::vector<float> weights;
};

// Going from 3 pixels to 2, scale is 1.5: pixel 0 spans 0 to 1.5 with weights 1 and 0.5,
// normalised to 2/3 and 1/3, and pixel 1 starts at source pixel 1 with 1/3 and 2/3. Both sizes
// must be at least 1.
std::vector<Footprint> footprints(int sourceSize, int destSize) {
  std::vector<Footprint> result(static_cast<std::size_t>(destSize));
  const double scale = static_cast<double>(sourceSize) / destSize;
  for (int d = 0; d < destSize; ++d) {
    double start = d * scale;
    double end = (d + 1) * scale;
    if (scale < 1.0) {
      // Enlarging: one source pixel around the destination pixel's centre.
      const double centre = (d + 0.5) * scale;
      // From 2 pixels to 4, the centres 0.25, 0.75, 1.25 and 1.75 select source pixels 0, 0, 1 and
      // 1, so enlarging repeats pixels without blending them.
      start = std::min(std::floor(centre), sourceSize - 1.0);
      end = start + 1.0;
    }
    const int first = static_cast<int>(std::floor(start));
    // Rounding in (d + 1) * scale could push the end just past the source, so the last index is
    // capped.
    const int last = std::min(static_cast<int>(std::ceil(end)), sourceSize);
    Footprint& fp = result[static_cast<std::size_t>(d)];
    fp.first = first;
    double total = 0;
    for (int s = first; s < last; ++s) {
      const double w = std::min<double>(s + 1, end) - std::max<double>(s, start);
      fp.weights.push_back(static_cast<float>(std::max(w, 0.0)));
      total += std::max(w, 0.0);
    }
    for (float& w : fp.weights) {
      w = static_cast<float>(w / total);
    }
  }
  return result;
}

}  // namespace

std::optional<Bitmap> scaleBitmap(const BitmapView& source, int width, int height) {
  // Making the destination first also proves width and height are positive before footprints
  // divides by them.
  std::optional<Bitmap> dest = makeBitmap(width, height);
  if (!dest || source.width < 1 || source.height < 1 || source.pixels == nullptr) {
    return std::nullopt;
  }
  const std::vector<Footprint> columns = footprints(source.width, width);
  const std::vector<Footprint> rows = footprints(source.height, height);

  // Each destination row sums the horizontally resampled source rows it covers; a source row on
  // the boundary of two destination rows is resampled twice, which keeps memory to two rows.
  const std::size_t rowFloats = static_cast<std::size_t>(width) * 4;
  std::vector<float> resampled(rowFloats);
  std::vector<float> sum(rowFloats);
  for (int dy = 0; dy < height; ++dy) {
    const Footprint& rowFp = rows[static_cast<std::size_t>(dy)];
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (std::size_t k = 0; k < rowFp.weights.size(); ++k) {
      const std::uint8_t* in = source.row(rowFp.first + static_cast<int>(k));
      for (int dx = 0; dx < width; ++dx) {
        const Footprint& fp = columns[static_cast<std::size_t>(dx)];
        float acc[4] = {0, 0, 0, 0};
        const std::uint8_t* p = in + static_cast<std::size_t>(fp.first) * 4;
        for (float w : fp.weights) {
          for (int c = 0; c < 4; ++c) {
            acc[c] += w * p[c];
          }
          p += 4;
        }
        std::copy(acc, acc + 4, resampled.begin() + static_cast<std::ptrdiff_t>(dx) * 4);
      }
      const float rowWeight = rowFp.weights[k];
      for (std::size_t i = 0; i < rowFloats; ++i) {
        sum[i] += rowWeight * resampled[i];
      }
    }
    std::uint8_t* out = dest->row(dy);
    for (std::size_t i = 0; i < rowFloats; ++i) {
      // Float error can leave a sum slightly outside 0 to 255, and the narrowing cast would wrap
      // it without the clamp.
      out[i] = static_cast<std::uint8_t>(std::clamp(std::lround(sum[i]), 0L, 255L));
    }
  }
  return dest;
}

}  // namespace platform
