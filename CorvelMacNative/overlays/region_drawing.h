// Drawing the region selector and the region guide share: a dashed yellow region with a tag above
// it, and text drawn at a point of an unflipped view.
#pragma once

#include <string>

#include "CorvelMacNative/platform/api/drawing/color.h"
#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"

namespace overlays {

inline constexpr platform::Color kRegionYellow{0.98, 0.8, 0.08, 1};

// One line of text in the system font of that size and weight.
platform::AttributedText overlayText(const std::string& text, double size, const platform::Color& color);
// Draws the text with the bottom-left of its box at `origin` (the context grows upward).
void drawTextAt(platform::GraphicsContext& context, const platform::AttributedText& text,
                platform::Point origin);

// The region `r` (view coordinates, y upward) filled with yellow at `fillAlpha` and stroked with
// an 8-on, 5-off dash, then the tag `label` on a dark rounded rectangle (alpha `tagAlpha`) just
// above its top edge, kept 14 points plus its height below the top of a view `viewHeight` tall.
void drawRegionWithTag(platform::GraphicsContext& context, const platform::Rect& r, const std::string& label,
                       double viewHeight, double fillAlpha, double tagAlpha);

}  // namespace overlays
