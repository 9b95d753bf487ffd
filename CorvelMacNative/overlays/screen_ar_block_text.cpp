/*
 * Fits a block's text into its rectangle and draws it, with controller button names shown as
 * badges. Start values derived from the style feed a loop that measures and shrinks the font; the
 * settled size then fixes the paragraph, origin and box. Bracketed names are made transparent in
 * the text and measured there, so that the badges land where the brackets stood. Drawing
 * recomputes this layout on each call and keeps no state between calls.
 */
#include "CorvelMacNative/overlays/screen_ar_block_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/text/unicode_text.h"
#include "CorvelMacNative/platform/api/text/utf16_text.h"

namespace overlays {

namespace {

using platform::AttributedText;
using platform::Color;
using platform::Rect;

const Color kBadgeFill{248.0 / 255, 250.0 / 255, 252.0 / 255, 1};
const Color kBadgeInk{24.0 / 255, 24.0 / 255, 27.0 / 255, 1};

double clampTo(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Where fitting begins: the first font size to try, the size at which shrinking stops, and the
// insets taken off each side of the block.
struct Start {
  double size;
  double minimum;
  bool wraps;
  double insetX;
  double insetY;
};

// At hostHeight 1000 and fontH 0.024, a one-line block of kind 0 above the bottom band starts at
// 24 * 0.78 = 18.72 and may shrink to 18.72 * 0.64 = 11.98. In the bottom band it may go down to
// half the start, 9.36.
Start startFor(const BlockTextStyle& style) {
  const double f = style.hostHeight * style.fontH;
  const bool bottom = style.y >= 0.88;
  const bool singleLine = style.maxLines <= 1;
  // Kind 6 ignores fontH. A host 1000 high gives 14.8 with a minimum of 9.8, or 7.4 in the bottom
  // band. Above a height of about 2143 the regular minimum exceeds the capped start of 21, and the
  // first measurement is then accepted as it is.
  if (style.kind == 6) {
    const double s = clampTo(style.hostHeight * 0.0148, 11.5, 21);
    return {s, bottom ? std::max(s * 0.5, 7.2) : std::max(style.hostHeight * 0.0098, 9.5), true, 4, 2};
  }
  const double s = clampTo(f * (singleLine && style.kind != 3 && style.kind != 5 ? 0.78 : 0.88), 10.5, 44);
  double minimum = std::max(s * 0.5, 7.2);
  if (!bottom && style.kind != 1)
    minimum = std::max(s * (singleLine && style.kind != 3 && style.kind != 5 ? 0.64 : 0.68), 9.0);
  // Kinds 3 and 5 wrap even when maxLines is 1.
  const bool wraps = style.kind == 3 || style.kind == 5 || !singleLine;
  return {s, minimum, wraps, 2, 1};
}

// Equal minimum and maximum fix the height of each line, 25.2 for size 20 at factor 1.26.
// Measuring and drawing both use this paragraph; if they differed, the fitted height would not
// match the drawn text.
platform::ParagraphStyle wrappingParagraph(platform::TextAlignment alignment, double lineHeight) {
  platform::ParagraphStyle paragraph;
  paragraph.alignment = alignment;
  paragraph.lineBreakMode = platform::LineBreakMode::wordWrapping;
  paragraph.minimumLineHeight = lineHeight;
  paragraph.maximumLineHeight = lineHeight;
  return paragraph;
}

// The upper-cased name between a "[" and a "]" one or two UTF-16 units apart, when it is a
// button name.
std::optional<std::string> buttonName(std::u16string_view units) {
  // Rejects "[]" and longer bracketed text before any conversion.
  if (units.empty() || units.size() > 2) return std::nullopt;
  const auto utf8 = platform::utf16ToUtf8(units);
  if (!utf8) return std::nullopt;
  std::string upper = platform::uppercased(*utf8);
  if (!isControllerButtonToken(upper)) return std::nullopt;
  return upper;
}

}  // namespace

// The comparison is exact, so "r1" is not found; callers upper-case first.
bool isControllerButtonToken(const std::string& name) {
  static const std::array<std::string_view, 18> kTokens = {
      "R", "L", "X", "O", "R1", "L1", "R2", "L2", "R3", "L3", "LS", "RS", "LB", "RB", "LT", "RT", "△", "□"};
  return std::find(kTokens.begin(), kTokens.end(), name) != kTokens.end();
}

BlockTextLayout layoutBlockText(const std::string& text, const BlockTextStyle& style, const Rect& rect) {
  const platform::TextEngine& engine = platform::textEngine();
  const Start start = startFor(style);
  BlockTextLayout out;
  out.startSize = start.size;
  out.minimumSize = start.minimum;
  out.wraps = start.wraps;
  const platform::FontWeight weight = style.bold        ? platform::FontWeight::bold
                                      : style.kind == 6 ? platform::FontWeight::regular
                                                        : platform::FontWeight::semibold;
  const double lineFactor = style.kind == 6 ? 1.3 : 1.26;
  const platform::TextAlignment alignment = style.align == 1   ? platform::TextAlignment::right
                                            : style.align == 2 ? platform::TextAlignment::center
                                                               : platform::TextAlignment::left;
  // The floor of 8 keeps the box usable in tiny blocks: a kind-6 block 10 wide would otherwise
  // leave 2.
  out.availableWidth = std::max(rect.width - 2 * start.insetX, 8.0);
  const double availableHeight = std::max(rect.height - 2 * start.insetY, 8.0);

  AttributedText measured;
  measured.text = text;
  measured.font.weight = weight;
  // Sets the size and line height in `measured` before measuring, since both change with each size
  // tried.
  const auto wrappedHeight = [&](double size) {
    measured.font.size = size;
    measured.paragraph = wrappingParagraph(alignment, lineFactor * size);
    return engine.measure(measured, out.availableWidth).height;
  };

  double size = start.size;
  // A shared size skips the fitting, so the text may be taller than the block; boxHeight below
  // grows to hold it.
  if (style.kind == 6 && style.sharedSize) {
    size = *style.sharedSize;
    out.textHeight = wrappedHeight(size);
  } else {
    bool settled = false;
    // Each miss shrinks the size by 9 percent, but not below the minimum: 18.72, 17.04, 15.50,
    // 14.11, 12.84, then 11.98. At the minimum the text is accepted whether it fits or not.
    for (int i = 0; i < 10 && !settled; ++i) {
      bool fits = false;
      double height = 0;
      if (start.wraps) {
        height = wrappedHeight(size);
        fits = height <= availableHeight * 1.04;
      } else {
        measured.font.size = size;
        measured.paragraph = {};
        const platform::Size single = engine.measure(measured);
        height = single.height;
        // One line must stay 1 percent inside the width, which keeps it clear of tail truncation;
        // wrapped text may run 4 percent over the height.
        fits = single.width <= out.availableWidth * 0.99;
      }
      if (fits || size <= start.minimum) {
        out.textHeight = height;
        settled = true;
      } else {
        size = std::max(size * 0.91, start.minimum);
      }
    }
    // Ten measurements without a fit: the last reduction is used unmeasured.
    if (!settled) out.textHeight = 1.2 * start.size;
  }
  out.fontSize = size;

  out.text.text = text;
  out.text.font = {size, weight};
  out.text.color = style.color;
  if (start.wraps) {
    out.text.paragraph = wrappingParagraph(alignment, lineFactor * size);
  } else {
    out.text.paragraph.alignment = alignment;
    out.text.paragraph.lineBreakMode = platform::LineBreakMode::truncatingTail;
  }
  const double originY =
      style.kind == 6 ? rect.y + start.insetY
                      : rect.y + std::max((rect.height - out.textHeight) * (start.wraps ? 0.25 : 0.5), 0.0);
  out.origin = {rect.x + start.insetX, originY};
  out.boxHeight = std::max(availableHeight, out.textHeight + 4);

  out.hasBrackets = text.find('[') != std::string::npos;
  if (!out.hasBrackets) return out;
  // Set before the glyphs are measured, so that the badge positions come from the same line limit
  // as the drawn text.
  out.text.paragraph.maximumNumberOfLines =
      start.wraps ? static_cast<std::size_t>(std::max(style.maxLines, 2)) : std::size_t{1};
  const auto units = platform::utf8ToUtf16(text);
  if (!units) return out;  // damaged text is drawn as it stands
  struct Range {
    std::size_t location;
    std::size_t length;
    std::string name;
  };
  std::vector<Range> ranges;
  // Positions are UTF-16 units, as the colour spans and glyph ranges need. In "Press [r1]" the
  // bracket opens at 6 and closes at 9, giving length 4 and the name "R1". The search resumes
  // after the closing bracket, so "[[R1]" yields "[R1", which is no name, and no badge.
  for (std::size_t at = 0; at < units->size();) {
    const std::size_t open = units->find(u'[', at);
    if (open == std::u16string::npos || open + 1 >= units->size()) break;
    const std::size_t close = units->find(u']', open + 1);
    if (close == std::u16string::npos) break;
    if (auto name = buttonName(std::u16string_view(*units).substr(open + 1, close - open - 1))) {
      // Transparent text still takes up its room, so the words around it stay in place.
      out.text.colorSpans.push_back({open, close - open + 1, Color{0, 0, 0, 0}});
      ranges.push_back({open, close - open + 1, std::move(*name)});
    }
    at = close + 1;
  }
  const platform::Size container{out.availableWidth, out.boxHeight};
  for (const Range& range : ranges) {
    Rect glyphs = engine.glyphRect(out.text, container, range.location, range.length);
    glyphs.x += out.origin.x;
    glyphs.y += out.origin.y;
    if (platform::isEmpty(glyphs) || glyphs.width < 2) continue;
    // Glyphs 20 high give a badge 17.6 high. A single character gets a circle of that diameter; a
    // longer name 30 wide gets max(22, 28.8) = 28.8.
    const double d = std::max(glyphs.height * 0.88, 12.0);
    // Counted in UTF-16 units because "△" is one unit but three bytes in UTF-8.
    const bool oneCharacter = platform::utf16Length(range.name) == 1;
    const double width = oneCharacter ? d : std::max(d * 1.25, glyphs.width * 0.96);
    const platform::Point center{platform::midX(glyphs), glyphs.y + glyphs.height * 0.52};
    out.badges.push_back({range.name, Rect{center.x - width / 2, center.y - d / 2, width, d}, center});
  }
  return out;
}

void drawBlockText(platform::GraphicsContext& context, const std::string& text, const BlockTextStyle& style,
                   const Rect& rect) {
  const BlockTextLayout laid = layoutBlockText(text, style, rect);
  const platform::TextEngine& engine = platform::textEngine();
  // Must have the width and height of the container used for glyphRect, or the text would break
  // differently and the badges would miss their gaps.
  const Rect box{laid.origin.x, laid.origin.y, laid.availableWidth, laid.boxHeight};
  engine.draw(context, laid.text, box);
  for (const BlockTextBadge& badge : laid.badges) {
    const double d = badge.rect.height;
    const bool oneCharacter = platform::utf16Length(badge.name) == 1;
    context.save();
    context.setFillColor(kBadgeFill);
    context.setStrokeColor(kBadgeInk);
    context.setLineWidth(1.15);
    // Fill first, then stroke, so that the outline lies on top of the fill.
    for (const bool stroke : {false, true}) {  // drawing consumes the path
      context.beginPath();
      if (oneCharacter) {
        context.addEllipse(badge.rect);
      } else {
        context.addRoundedRect(badge.rect, 0.32 * d);
      }
      stroke ? context.strokePath() : context.fillPath();
    }
    context.restore();

    AttributedText label;
    label.text = badge.name;
    label.font = {clampTo(d * (oneCharacter ? 0.64 : 0.56), 8, 26), platform::FontWeight::bold};
    label.color = kBadgeInk;
    label.paragraph.alignment = platform::TextAlignment::center;
    const platform::Size measured = engine.measure(label);
    // Centred in a box a little wider than the name, so that rounding never wraps it.
    engine.draw(context, label,
                Rect{badge.center.x - measured.width / 2 - 1, badge.center.y - measured.height / 2,
                     measured.width + 2, measured.height + 0.01});
  }
}

}  // namespace overlays
