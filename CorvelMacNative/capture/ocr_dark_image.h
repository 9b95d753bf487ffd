#pragma once
// The document path's treatment of dark images: a brightness test on a small thumbnail and an
// enhancement (gamma, grey-scale contrast, luminance sharpening) that makes light-on-dark text
// easier to read.

#include "CorvelMacNative/platform/api/drawing/bitmap.h"

#include <optional>

namespace capture {

// Dark: mean luminance of a 32 x 18 thumbnail below 158 and its 95th percentile at most 177.
// An image that cannot be thumbnailed does not count as dark.
bool isDarkImage(const platform::BitmapView& image);

// The enhanced image, the same size as the input; nothing when it cannot be made.
std::optional<platform::Bitmap> enhanceDarkImage(const platform::BitmapView& image);

}  // namespace capture
