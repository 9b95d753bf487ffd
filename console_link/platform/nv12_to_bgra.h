#pragma once
// NV12 ('420v' / '420f') to 8-bit BGRA conversion with the four YCbCr tables chosen by a picture's
// colour flags (the video region's: video_region::kColorFullRange, video_region::kColorBt601).
//
//   index  matrix  range
//   0      BT.709  video (Y 16..235, CbCr 16..240)
//   1      BT.709  full
//   2      BT.601  video
//   3      BT.601  full
//
// Output pixels are blue, green, red, alpha in memory, alpha 255. Chroma is sampled nearest (each
// Cb/Cr pair covers 2 x 2 luma samples); odd widths and heights use the last pair's half.

#include <cstddef>
#include <cstdint>

namespace linkplatform {

struct Nv12Source {
  const uint8_t* luma = nullptr;
  size_t lumaStride = 0;
  const uint8_t* chroma = nullptr;  // interleaved Cb, Cr pairs
  size_t chromaStride = 0;
};

// Converts width x height pixels. The source must hold `height` luma rows of `width` bytes and
// (height + 1) / 2 chroma rows of `width` rounded up to even bytes; the destination `height` rows
// of 4 x width bytes, `dstRowBytes` apart. Returns 0, or -1 for sizes or strides that cannot be
// converted (a zero or oversized dimension, a null plane, a stride too small).
int convertNv12ToBgra(const Nv12Source& source, uint8_t* destination, size_t dstRowBytes, size_t width,
                      size_t height, int32_t colorFlags);

}  // namespace linkplatform
