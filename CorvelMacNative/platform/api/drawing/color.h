// A colour as the overlays use it: red, green, blue and alpha components from 0 to 1 in sRGB.
#pragma once

namespace platform {

struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace platform
