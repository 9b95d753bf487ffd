// Test support: how much of a bitmap is drawn on.
#pragma once

#include <algorithm>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"

// Pixels with any coverage in a rectangle of the bitmap (pixel coordinates, top-left origin).
inline int inkIn(const platform::Bitmap& bitmap, int x0, int y0, int x1, int y1) {
  int count = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, bitmap.height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, bitmap.width); ++x) count += bitmap.row(y)[x * 4 + 3] != 0;
  }
  return count;
}
