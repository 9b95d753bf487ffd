// The dark background that the Studio window and the console player window share.
#pragma once

#include "CorvelMacNative/platform/api/drawing/color.h"

namespace shared {

inline constexpr platform::Color kStudioBackground{0.027, 0.027, 0.031, 1};

}  // namespace shared
