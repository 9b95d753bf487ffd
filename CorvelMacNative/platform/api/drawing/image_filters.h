#pragma once
// The three image filters the text recogniser's document path applies to dark images. Each works
// in place on the colour values (normalised to 0..1, alpha removed and restored around the work)
// and leaves alpha unchanged.

#include "CorvelMacNative/platform/api/drawing/bitmap.h"

namespace platform {

// Each colour component c becomes c^power.
void gammaAdjust(Bitmap& bitmap, double power);

// Mixes each colour towards its luminance (saturation 0 gives grey, 1 leaves it), adds brightness,
// then stretches around mid-grey by contrast: c = (c - 0.5) x contrast + 0.5.
void colorControls(Bitmap& bitmap, double saturation, double brightness, double contrast);

// Unsharp mask on luminance: each pixel's colour moves by sharpness x (luma - blurred luma), where
// the blur is a 3 x 3 binomial kernel with edge pixels repeated.
void sharpenLuminance(Bitmap& bitmap, double sharpness);

}  // namespace platform
