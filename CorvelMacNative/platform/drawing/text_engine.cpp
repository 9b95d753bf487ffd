/*
 * Holds the engine that text calls go through and implements a fixed-metric engine in which each
 * character is one cell of equal advance. Layout splits the text at newlines, turns each paragraph
 * into glyphs with byte offsets, wraps them by counting cells, and records a box, a baseline and a
 * byte range for each line. Drawing lays the text out again and walks those byte ranges, painting
 * a box for each visible character, so both must step through UTF-8 in the same way. The engine
 * selection is plain shared state, kept to the main thread by assertions.
 */
#include "CorvelMacNative/platform/drawing/text_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "CorvelMacNative/platform/drawing/graphics_context.h"
#include "CorvelMacNative/platform/runloop/main_thread.h"

namespace platform {

namespace {

// Null means the Pango engine is used. The pointer is not owned, so an installed engine must
// outlive its use.
const TextEngine* installedEngine = nullptr;

// Byte length of the UTF-8 sequence starting with `lead` (1 for stray bytes).
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// One cell of a paragraph: where its bytes lie in the whole text, and whether a line may break
// after it.
struct Glyph {
  std::size_t byte;
  std::size_t length;
  bool space;
};

}  // namespace

const TextEngine& textEngine() {
  CORVEL_ASSERT_MAIN_THREAD();
  return installedEngine != nullptr ? *installedEngine : pangoTextEngine();
}

// Returns the earlier setting, possibly null, so a caller can put it back by passing it in again.
const TextEngine* setTextEngine(const TextEngine* engine) {
  CORVEL_ASSERT_MAIN_THREAD();
  const TextEngine* previous = installedEngine;
  installedEngine = engine;
  return previous;
}

TextLayout FixedMetricTextEngine::layout(const AttributedText& text, double maxWidth) const {
  TextLayout result;
  if (text.text.empty()) return result;
  const Font& font = text.font;
  const double adv = advance(font);
  double lineHeight = font.size * 1.2;
  if (text.paragraph.minimumLineHeight) lineHeight = std::max(lineHeight, *text.paragraph.minimumLineHeight);
  // The maximum is applied last, so it wins when it is below the minimum.
  if (text.paragraph.maximumLineHeight) lineHeight = std::min(lineHeight, *text.paragraph.maximumLineHeight);
  const bool wraps = text.paragraph.lineBreakMode != LineBreakMode::clipping && maxWidth < kUnbounded;
  // The small addition keeps an exact fit from losing a cell to rounding: with an advance of 6 and
  // a width of 60, a quotient just under 10 still gives 10. At least one cell per line guarantees
  // that wrapping moves forward.
  const std::size_t perLine =
      wraps ? static_cast<std::size_t>(std::max(std::floor(maxWidth / adv + 1e-9), 1.0)) : SIZE_MAX;

  double top = 0;
  // Appends glyphs [from, to) as one line and moves `top` below it. The byte range keeps trailing
  // spaces although the width leaves them out.
  const auto emit = [&](const std::vector<Glyph>& glyphs, std::size_t from, std::size_t to) {
    // Trailing spaces take no room, as in any layout engine.
    std::size_t visibleEnd = to;
    while (visibleEnd > from && glyphs[visibleEnd - 1].space) --visibleEnd;
    const double width = static_cast<double>(visibleEnd - from) * adv;
    double x = 0;
    if (wraps || maxWidth < kUnbounded) {
      // A line wider than the limit has no room left over and starts at 0, whatever its alignment.
      const double room = std::max(maxWidth - width, 0.0);
      if (text.paragraph.alignment == TextAlignment::center) x = room / 2;
      if (text.paragraph.alignment == TextAlignment::right) x = room;
    }
    // Spacing goes only between lines, so the total height has none before the first or after the
    // last.
    if (!result.lines.empty()) top += text.paragraph.lineSpacing;
    TextLine line;
    line.box = {x, top, width, lineHeight};
    line.baseline = top + lineHeight * 0.8;
    line.byteStart = from < glyphs.size() ? glyphs[from].byte
                                          : (glyphs.empty() ? 0 : glyphs.back().byte + glyphs.back().length);
    line.byteEnd = to > from ? glyphs[to - 1].byte + glyphs[to - 1].length : line.byteStart;
    result.lines.push_back(line);
    result.size.width = std::max(result.size.width, width);
    top += lineHeight;
  };

  std::size_t start = 0;
  // Using <= lets a text that ends in a newline produce a last empty line: "a\n" gives two lines.
  while (start <= text.text.size()) {
    std::size_t end = text.text.find('\n', start);
    if (end == std::string::npos) end = text.text.size();
    std::vector<Glyph> glyphs;
    for (std::size_t i = start; i < end;) {
      // A sequence cut short by the paragraph's end is clamped, so no glyph reaches into the next
      // paragraph.
      const std::size_t len = std::min(sequenceLength(static_cast<unsigned char>(text.text[i])), end - i);
      glyphs.push_back({i, len, text.text[i] == ' ' || text.text[i] == '\t'});
      i += len;
    }
    if (glyphs.empty()) {
      std::vector<Glyph> none;
      emit(none, 0, 0);
      // With no glyphs to take offsets from, the empty line's byte range is set to the paragraph's
      // start.
      result.lines.back().byteStart = result.lines.back().byteEnd = start;
    }
    std::size_t from = 0;
    while (from < glyphs.size()) {
      std::size_t to = std::min(from + perLine, glyphs.size());
      // With 4 cells per line, "ab cde" would split before "d". The search goes back to just after
      // the space, giving "ab " and then "cde".
      if (to < glyphs.size() && !glyphs[to].space) {
        // Break after the last space within the line, unless the word fills it whole.
        std::size_t breakAt = to;
        while (breakAt > from && !glyphs[breakAt - 1].space) --breakAt;
        if (breakAt > from) to = breakAt;
      }
      std::size_t next = to;
      while (next < glyphs.size() && glyphs[next].space) ++next;  // a wrapped line starts at its word
      emit(glyphs, from, to);
      from = next;
    }
    if (end == text.text.size()) break;
    start = end + 1;
  }
  result.size.height = top;
  return result;
}

void FixedMetricTextEngine::draw(GraphicsContext& context, const AttributedText& text, const Rect& box,
                                 TextDrawMode mode, double strokeWidth, const Color& strokeColor) const {
  const TextLayout laid = layout(text, box.width);
  const double adv = advance(text.font);
  context.save();
  // Work top-down from the box's top-left whatever the context's orientation.
  context.translate(box.x, box.y);
  if (!context.isFlipped()) context.flipVertically(box.height);
  for (const TextLine& line : laid.lines) {
    // A line that does not fit whole is left out, with a tiny tolerance for rounding.
    if (maxY(line.box) > box.height + 1e-6) break;
    std::size_t column = 0;
    for (std::size_t i = line.byteStart; i < line.byteEnd;
         i += sequenceLength(static_cast<unsigned char>(text.text[i]))) {
      const char c = text.text[i];
      if (c != ' ' && c != '\t') {
        // The cell ends at the baseline: at size 10 with a line height of 12, it starts 1 below
        // the line's top and is 8.6 high, reaching 9.6.
        const Rect cell{line.box.x + column * adv + 0.05 * text.font.size, line.box.y + 0.1 * text.font.size,
                        adv - 0.1 * text.font.size, line.baseline - line.box.y - 0.1 * text.font.size};
        if (mode == TextDrawMode::stroke) {
          context.setStrokeColor(strokeColor);
          context.setLineWidth(strokeWidth);
          context.strokeRect(cell);
        } else {
          context.setFillColor(text.color);
          context.fillRect(cell);
        }
      }
      ++column;
    }
  }
  context.restore();
}

}  // namespace platform
