#pragma once
// Reading image files (PNG and JPEG, told apart by their leading bytes) into bitmaps.

#include "CorvelMacNative/platform/api/drawing/bitmap.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The file's first image, or nothing when the file cannot be read, is neither PNG nor JPEG, is
// damaged, or is larger than the bitmap limits (checked before pixels are decoded).
std::optional<Bitmap> readImageFile(const std::string& path);

// The same for an image already in memory.
std::optional<Bitmap> decodeImage(const std::vector<std::uint8_t>& bytes);

// The decoders behind decodeImage.
std::optional<Bitmap> decodePng(const std::vector<std::uint8_t>& bytes);
std::optional<Bitmap> decodeJpeg(const std::vector<std::uint8_t>& bytes);

}  // namespace platform
