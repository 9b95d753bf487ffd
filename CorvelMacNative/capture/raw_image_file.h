// The raw image file of the one-shot captures: a 12-byte little-endian header (signed 32-bit
// width, height and bytes per row = 4 x width), then the rows top first, each pixel blue, green,
// red, alpha with premultiplied alpha. Exactly 12 + 4 x width x height bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"

constexpr std::size_t kRawImageHeaderSize = 12;

// The header for an image of this size; nothing when a side is below 1 or when 4 x width or the
// height does not fit a signed 32-bit field.
std::optional<std::array<std::uint8_t, kRawImageHeaderSize>> rawImageHeader(std::int64_t width,
                                                                            std::int64_t height);

// Draws `image` (premultiplied BGRA, any row stride) into a raw image file at `path`, replacing
// any file there only with a complete new one. False for an image the format cannot hold, or
// when the file cannot be written.
bool writeRawImageFile(const platform::BitmapView& image, const std::string& path);
