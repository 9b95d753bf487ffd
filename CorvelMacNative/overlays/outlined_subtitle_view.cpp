/*
 * Measures and draws one block of outlined text through the shared text engine. Setters store a
 * value and ask for a new size and drawing, or for a drawing alone. measure adds the same inset
 * around the text that draw takes off the bounds, so the two must keep using inset. The outline is
 * painted first and the fill over it, both from the same font and paragraph settings so that their
 * glyphs coincide.
 */
#include "CorvelMacNative/overlays/outlined_subtitle_view.h"

#include <algorithm>
#include <cmath>

#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/text/unicode_text.h"

namespace overlays {
namespace {

// Height the text is measured within: lines below it do not count.
constexpr double kMeasureHeight = 600;
// Narrowest wrap width, however small the widest width.
constexpr double kMinimumWrapWidth = 80;

}  // namespace

using platform::AttributedText;
using platform::Color;
using platform::Size;

OutlinedSubtitleView::OutlinedSubtitleView(const platform::Rect& frame) : View(frame) {
  wantsLayer = true;
  // Lets the shadow reach past the layer's bounds without being cut off.
  layer().masksToBounds = false;
}

void OutlinedSubtitleView::sizeChanged() {
  invalidateIntrinsicContentSize();
  setNeedsDisplay();
}

void OutlinedSubtitleView::setFullText(std::string text) {
  fullText_ = std::move(text);
  sizeChanged();
}
void OutlinedSubtitleView::setFontSize(double size) {
  fontSize_ = size;
  sizeChanged();
}
void OutlinedSubtitleView::setFontWeight(platform::FontWeight weight) {
  fontWeight_ = weight;
  sizeChanged();
}
void OutlinedSubtitleView::setStrokeThickness(double thickness) {
  strokeThickness_ = thickness;
  sizeChanged();
}
void OutlinedSubtitleView::setMaxPreferredWidth(double width) {
  maxPreferredWidth_ = width;
  sizeChanged();
}
// The prefix, colours, spans and shadow do not enter the measured size, so this setter and those
// below ask only for a redraw.
void OutlinedSubtitleView::setPrefixLength(std::int64_t length) {
  prefixLength_ = length;
  setNeedsDisplay();
}
void OutlinedSubtitleView::setFillColor(const Color& color) {
  fillColor_ = color;
  setNeedsDisplay();
}
void OutlinedSubtitleView::setPrefixColor(std::optional<Color> color) {
  prefixColor_ = color;
  setNeedsDisplay();
}
void OutlinedSubtitleView::setExtraSpeakerSpans(std::vector<SpeakerSpan> spans) {
  extraSpeakerSpans_ = std::move(spans);
  setNeedsDisplay();
}
void OutlinedSubtitleView::setStrokeColor(const Color& color) {
  strokeColor_ = color;
  setNeedsDisplay();
}
void OutlinedSubtitleView::setShadowOpacity(double opacity) {
  shadowOpacity_ = opacity;
  setNeedsDisplay();
}
void OutlinedSubtitleView::setShadowBlur(double blur) {
  shadowBlur_ = blur;
  setNeedsDisplay();
}
void OutlinedSubtitleView::setShadowOffsetY(double offset) {
  shadowOffsetY_ = offset;
  setNeedsDisplay();
}

// The default thickness 3.2 rounds up to 4 and gives 9 points a side.
double OutlinedSubtitleView::inset() const { return std::ceil(strokeThickness_) + 5; }

AttributedText OutlinedSubtitleView::outlineText() const {
  AttributedText text;
  text.text = fullText_;
  text.font = {fontSize_, fontWeight_};
  text.paragraph.alignment = platform::TextAlignment::center;
  text.paragraph.lineBreakMode = platform::LineBreakMode::wordWrapping;
  // A 26-point font gets 2.6 points between lines; below 20 points the minimum of 2 applies.
  text.paragraph.lineSpacing = std::max(fontSize_ * 0.1, 2.0);
  return text;
}

AttributedText OutlinedSubtitleView::fillText() const {
  AttributedText text = outlineText();
  text.color = fillColor_;
  // Counted in UTF-16 units as the spans are, not in the string's bytes: "Đi" is 3 bytes but 2
  // units. The prefix is cut to this length.
  const auto length = static_cast<std::int64_t>(platform::utf16Length(fullText_));
  if (prefixColor_ && prefixLength_ > 0) {
    text.colorSpans.push_back({0, static_cast<std::size_t>(std::min(prefixLength_, length)), *prefixColor_});
  }
  // The range test subtracts instead of adding location and length, which could overflow; the sign
  // checks must come first. In a text of 12, location 8 with length 5 is skipped, since 8 > 7.
  for (const SpeakerSpan& span : extraSpeakerSpans_) {
    // Spans outside the text are skipped; later spans are added later and so win.
    if (span.location < 0 || span.length < 0 || span.location > length - span.length) continue;
    text.colorSpans.push_back(
        {static_cast<std::size_t>(span.location), static_cast<std::size_t>(span.length), span.color});
  }
  return text;
}

Size OutlinedSubtitleView::measure(double wrapWidth) const {
  if (fullText_.empty()) return {0, 0};
  const platform::TextLayout laid = platform::textEngine().layout(fillText(), wrapWidth);
  // Only the lines that fit in the measuring height count, as a frame of that height holds.
  double width = 0;
  double height = 0;
  for (const platform::TextLine& line : laid.lines) {
    // The tolerance keeps a line ending at 600 from being dropped over a rounding error.
    if (platform::maxY(line.box) > kMeasureHeight + 1e-6) break;
    width = std::max(width, line.box.width);
    height = platform::maxY(line.box);
  }
  // With the default inset of 9, text 200.3 wide and 31.2 high measures 18 + 201 + 4 = 223 by 18 +
  // 32 + 2 = 52.
  const double p = 2 * inset();
  return {p + std::ceil(width) + 4, p + std::ceil(height) + 2};
}

Size OutlinedSubtitleView::intrinsicContentSize() const {
  return measure(std::max(maxPreferredWidth_ - 2 * inset(), kMinimumWrapWidth));
}

Size OutlinedSubtitleView::fittingSizeWithin(double width) const {
  const Size natural = intrinsicContentSize();
  // For a width of 400 and the default inset, the text wraps at 378. Below 102 the minimum wrap
  // width of 80 applies, and the result can be wider than asked.
  if (natural.width <= width) return natural;
  // The measured size adds 4 points to the text's width: wrap that much narrower to fit.
  return measure(std::max(width - 2 * inset() - 4, kMinimumWrapWidth));
}

// Changes the context's state, so callers save before it and restore after it.
void OutlinedSubtitleView::applyShadow(platform::GraphicsContext& context) const {
  if (shadowOpacity_ <= 0.01) return;
  context.setShadow({0, shadowOffsetY_}, shadowBlur_, Color{0, 0, 0, shadowOpacity_});
}

void OutlinedSubtitleView::draw(platform::GraphicsContext& context, const platform::Rect&) {
  if (fullText_.empty()) return;
  const double i = inset();
  const platform::Rect box = platform::insetBy(bounds(), i, i);
  if (box.width <= 4 || box.height <= 4) return;

  const platform::TextEngine& engine = platform::textEngine();
  context.save();
  context.setShouldAntialias(true);
  if (strokeThickness_ > 0.05) {
    // The outline carries the shadow; the fill goes over it unshadowed.
    context.save();
    applyShadow(context);
    // A stroke is centred on the glyph's edge, so it is drawn at twice the thickness: the fill
    // covers the inner half and 3.2 points remain visible outside.
    engine.draw(context, outlineText(), box, platform::TextDrawMode::stroke, 2 * strokeThickness_,
                strokeColor_);
    context.restore();
  } else {
    // Without an outline the fill casts the shadow itself; the outer restore ends it.
    applyShadow(context);
  }
  engine.draw(context, fillText(), box, platform::TextDrawMode::fill);
  context.restore();
}

}  // namespace overlays
