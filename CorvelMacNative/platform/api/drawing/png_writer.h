// Writing bitmaps as PNG files (8-bit RGBA, alpha not premultiplied).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"

namespace platform {

// Nothing when the image is empty or outside the bitmap limits.
std::optional<std::vector<std::uint8_t>> encodePng(const BitmapView& image);

// Replaces the file in one step; false when the image cannot be encoded or the file written.
bool writePngFile(const BitmapView& image, const std::string& path);

}  // namespace platform
