// The headless screen: the desktop colour, then every visible window of the application in its
// order, as the exit screenshot and tests see what the program shows.
#pragma once

#include <optional>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/drawing/color.h"
#include "CorvelMacNative/platform/api/system/machine.h"

namespace platform {

class Application;

// The screen's frame filled with `desktop`, then the visible, not miniaturised windows that
// overlap it, back to front.
std::optional<Bitmap> renderScreen(const Application& application, const Display& screen, double scale = 1,
                                   const Color& desktop = Color{0.16, 0.17, 0.2, 1});

}  // namespace platform
