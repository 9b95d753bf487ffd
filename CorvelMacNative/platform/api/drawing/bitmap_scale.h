#pragma once
// Resizing of bitmaps, as drawing an image stretched into a bitmap of another size would.

#include "CorvelMacNative/platform/api/drawing/bitmap.h"

#include <optional>

namespace platform {

// Draws the whole source stretched into a new width x height bitmap. Every destination pixel is
// the area-weighted average of the source pixels it covers (premultiplied, so edges blend
// correctly with transparency). Nothing when the destination size is outside the bitmap limits.
std::optional<Bitmap> scaleBitmap(const BitmapView& source, int width, int height);

}  // namespace platform
