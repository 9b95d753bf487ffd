/*
 * Draws a marked region and its caption, and supplies the single-line text helpers used for them.
 * Text is measured first and then drawn into a box of that size, both through the shared text
 * engine.
 */
#include "CorvelMacNative/overlays/region_drawing.h"

#include <algorithm>

namespace overlays {

using platform::Color;
using platform::Rect;

platform::AttributedText overlayText(const std::string& text, double size, const Color& color) {
  platform::AttributedText attributed;
  attributed.text = text;
  attributed.font = {size, platform::FontWeight::semibold};
  attributed.color = color;
  attributed.paragraph.lineBreakMode = platform::LineBreakMode::clipping;
  return attributed;
}

void drawTextAt(platform::GraphicsContext& context, const platform::AttributedText& text,
                platform::Point origin) {
  const platform::Size size = platform::textEngine().measure(text);
  // A hair of extra width so that rounding never drops the line.
  platform::textEngine().draw(context, text, {origin.x, origin.y, size.width + 1, size.height});
}

void drawRegionWithTag(platform::GraphicsContext& context, const Rect& r, const std::string& label,
                       double viewHeight, double fillAlpha, double tagAlpha) {
  // The save and restore keep the dash and line width from reaching whatever is drawn next in this
  // context.
  context.save();
  context.setFillColor({kRegionYellow.red, kRegionYellow.green, kRegionYellow.blue, fillAlpha});
  context.fillRect(r);
  context.setLineWidth(2.5);
  context.setLineDash({8, 5}, 0);
  context.setStrokeColor({kRegionYellow.red, kRegionYellow.green, kRegionYellow.blue, 0.95});
  context.strokeRect(r);
  context.restore();

  const platform::AttributedText tag = overlayText(label, 12, kRegionYellow);
  const platform::Size text = platform::textEngine().measure(tag);
  // The lower of two positions wins. In a view 900 tall with text 15 high, a region topping out at
  // 300 gets its tag at 306; one topping out at 880 gets min(886, 871) = 871, so the tag slides
  // down over the region.
  const Rect box{platform::minX(r), std::min(platform::maxY(r) + 6, viewHeight - text.height - 14),
                 text.width + 18, text.height + 8};
  context.setFillColor({0.05, 0.06, 0.09, tagAlpha});
  context.fillRoundedRect(box, 6);
  drawTextAt(context, tag, {box.x + 9, box.y + 4});
}

}  // namespace overlays
