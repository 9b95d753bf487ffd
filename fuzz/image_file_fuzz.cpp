// Image files from bytes: PNG and JPEG decoding through the format sniffing, and each decoder on
// its own. A decoded bitmap must be within the bitmap limits and hold exactly its pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/drawing/image_file.h"

namespace {

void check(const std::optional<platform::Bitmap>& bitmap) {
  if (!bitmap) return;
  if (!platform::bitmapGeometryAllowed(bitmap->width, bitmap->height,
                                       static_cast<std::int64_t>(bitmap->bytesPerRow())) ||
      bitmap->pixels.size() != bitmap->bytesPerRow() * static_cast<size_t>(bitmap->height)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  check(platform::decodeImage(bytes));
  // Each decoder also meets input that only looks a little like its format.
  check(platform::decodePng(bytes));
  check(platform::decodeJpeg(bytes));
  return 0;
}
