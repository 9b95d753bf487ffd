#include "console_link/platform/nv12_to_bgra.h"

#include <libyuv/convert_argb.h>

#include <limits>

namespace linkplatform {

namespace {

// libyuv's matrix tables, indexed by the colour flags. libyuv's "ARGB" is a little-endian 32-bit
// word, that is blue, green, red, alpha in memory: the BGRA order the callers want.
const libyuv::YuvConstants* const kTables[4] = {
    &libyuv::kYuvH709Constants,  // BT.709 video range
    &libyuv::kYuvF709Constants,  // BT.709 full range
    &libyuv::kYuvI601Constants,  // BT.601 video range
    &libyuv::kYuvJPEGConstants,  // BT.601 full range
};

constexpr size_t kIntMax = size_t(std::numeric_limits<int>::max());

}  // namespace

int convertNv12ToBgra(const Nv12Source& source, uint8_t* destination, size_t dstRowBytes, size_t width,
                      size_t height, int32_t colorFlags) {
  if (!source.luma || !source.chroma || !destination) return -1;
  if (width == 0 || height == 0 || width > kIntMax / 4 || height > kIntMax) return -1;
  const size_t chromaRowBytes = (width + 1) & ~size_t(1);
  if (source.lumaStride < width || source.chromaStride < chromaRowBytes || dstRowBytes < 4 * width) return -1;
  if (source.lumaStride > kIntMax || source.chromaStride > kIntMax || dstRowBytes > kIntMax) return -1;
  const int result = libyuv::NV12ToARGBMatrix(source.luma, int(source.lumaStride), source.chroma,
                                              int(source.chromaStride), destination, int(dstRowBytes),
                                              kTables[colorFlags & 3], int(width), int(height));
  return result == 0 ? 0 : -1;
}

}  // namespace linkplatform
