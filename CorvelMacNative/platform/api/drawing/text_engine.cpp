/*
 * Selects the process's text engine and implements the fixed-metric one, where a line's width is
 * its column count times a constant advance. Layout turns UTF-8 text into lines of byte ranges and
 * boxes; drawing and range lookup both rerun that layout and walk the same byte ranges, so their
 * positions agree. While walking they keep a column counter for x positions and a UTF-16 counter
 * for matching caller ranges. Font sizes and widths are bounded before any arithmetic uses them.
 */
#include "CorvelMacNative/platform/api/drawing/text_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/runloop/main_thread.h"

namespace platform {

namespace {

// Not owned: the installer must keep the engine alive until it is replaced. Null selects the Pango
// engine.
const TextEngine* installedEngine = nullptr;

// Byte length of the UTF-8 sequence starting with `lead` (1 for stray bytes).
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// UTF-16 units in the first `byteEnd` bytes of UTF-8 text.
std::size_t utf16Offset(const std::string& text, std::size_t byteEnd) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < byteEnd && i < text.size();) {
    const std::size_t len = sequenceLength(static_cast<unsigned char>(text[i]));
    // Four-byte sequences lie above U+FFFF and take a surrogate pair in UTF-16. An ASCII letter
    // followed by one such character is 5 bytes but 3 units.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

// One code point as its byte offset and byte length in the text; tabs count as spaces.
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

// Handing back the old engine lets nested installations restore it, provided they are undone in
// reverse order.
const TextEngine* setTextEngine(const TextEngine* engine) {
  CORVEL_ASSERT_MAIN_THREAD();
  const TextEngine* previous = installedEngine;
  installedEngine = engine;
  return previous;
}

std::size_t lineLimit(const ParagraphStyle& paragraph) {
  if (paragraph.maximumNumberOfLines > 0) return paragraph.maximumNumberOfLines;
  // A tail-truncated paragraph without a limit is one line, as a single-line label is.
  return paragraph.lineBreakMode == LineBreakMode::truncatingTail ? 1 : SIZE_MAX;
}

double clampGeometry(double value) {
  // Infinity becomes 0 here, not the limit, so wrapping widths go through safeWidth instead.
  if (!std::isfinite(value)) return 0;
  return std::clamp(value, -kGeometryLimit, kGeometryLimit);
}

namespace {

// A font size the engines can lay out: finite, between 0.1 and the geometry limit.
Font safeFont(const Font& font) {
  Font safe = font;
  safe.size = std::isfinite(font.size) ? std::clamp(font.size, 0.1, kGeometryLimit) : 13;
  return safe;
}

// A wrapping width: anything not finite, or past the geometry limit, does not bound the lines.
double safeWidth(double width) {
  if (std::isnan(width) || width >= kGeometryLimit) return kUnbounded;
  // A negative width becomes 0 and still bounds the lines; wrapping then puts one character on
  // each.
  return std::max(width, 0.0);
}

}  // namespace

// Works in three passes: split at newlines and wrap into spans, apply the line limit and ellipsis
// to the last span, then stack the spans into boxes. Empty text has no lines and zero size.
TextLayout FixedMetricTextEngine::layout(const AttributedText& text, double maxWidthIn) const {
  TextLayout result;
  if (text.text.empty()) return result;
  const Font font = safeFont(text.font);
  const double maxWidth = safeWidth(maxWidthIn);
  const double adv = advance(font);
  double lineHeight = font.size * 1.2;
  if (text.paragraph.minimumLineHeight) lineHeight = std::max(lineHeight, *text.paragraph.minimumLineHeight);
  // Applied after the minimum, so the maximum wins when the two conflict.
  if (text.paragraph.maximumLineHeight) lineHeight = std::min(lineHeight, *text.paragraph.maximumLineHeight);
  lineHeight = clampGeometry(lineHeight);
  const std::size_t limit = lineLimit(text.paragraph);
  const bool truncates = text.paragraph.lineBreakMode == LineBreakMode::truncatingTail;
  // A one-line truncating paragraph is left unwrapped so that the ellipsis step can cut it at a
  // character rather than at a word.
  const bool wraps = text.paragraph.lineBreakMode != LineBreakMode::clipping && !(truncates && limit == 1) &&
                     maxWidth < kUnbounded;
  // The small addend keeps an exact fit from being lost to rounding: width 60 at advance 6 holds
  // 10 characters. The floor of 1 guarantees that the wrapping loop advances.
  const std::size_t perLine =
      wraps ? static_cast<std::size_t>(std::max(std::floor(maxWidth / adv + 1e-9), 1.0)) : SIZE_MAX;

  // The lines as byte ranges with the columns they show (trailing spaces take no room).
  struct Span {
    std::size_t from = 0;
    std::size_t to = 0;
    std::size_t columns = 0;
    bool truncated = false;
  };
  std::vector<Span> spans;
  const auto addSpan = [&](const std::vector<Glyph>& glyphs, std::size_t from, std::size_t to,
                           std::size_t emptyAt) {
    std::size_t visibleEnd = to;
    while (visibleEnd > from && glyphs[visibleEnd - 1].space) --visibleEnd;
    Span span;
    // A blank line has no glyphs to take an offset from, so it gets an empty range at emptyAt.
    span.from = from < to ? glyphs[from].byte : emptyAt;
    span.to = to > from ? glyphs[to - 1].byte + glyphs[to - 1].length : span.from;
    span.columns = visibleEnd - from;
    spans.push_back(span);
  };
  std::size_t start = 0;
  // Collecting may go one span past the limit, which is how the later test knows that text was
  // left over. Allowing start to equal the text size gives a trailing newline its own empty line.
  while (start <= text.text.size() && spans.size() <= limit) {
    std::size_t end = text.text.find('\n', start);
    if (end == std::string::npos) end = text.text.size();
    std::vector<Glyph> glyphs;
    for (std::size_t i = start; i < end;) {
      // The length is capped so that an incomplete sequence cannot swallow the newline or run past
      // the text.
      const std::size_t len = std::min(sequenceLength(static_cast<unsigned char>(text.text[i])), end - i);
      glyphs.push_back({i, len, text.text[i] == ' ' || text.text[i] == '\t'});
      i += len;
    }
    if (glyphs.empty()) addSpan(glyphs, 0, 0, start);
    std::size_t from = 0;
    while (from < glyphs.size() && spans.size() <= limit) {
      // Taking the minimum before adding avoids overflow, since perLine is SIZE_MAX when nothing
      // wraps.
      std::size_t to = std::min(from + std::min(perLine, glyphs.size() - from), glyphs.size());
      if (to < glyphs.size() && !glyphs[to].space) {
        // Break after the last space within the line, unless the word fills it whole.
        std::size_t breakAt = to;
        while (breakAt > from && !glyphs[breakAt - 1].space) --breakAt;
        // With 4 characters per line, "ab cde" first ends after "c", then moves back to just after
        // the space. The first line shows 2 columns and the second starts at "c".
        if (breakAt > from) to = breakAt;
      }
      std::size_t next = to;
      while (next < glyphs.size() && glyphs[next].space) ++next;  // a wrapped line starts at its word
      addSpan(glyphs, from, to, start);
      from = next;
    }
    if (end == text.text.size()) break;
    start = end + 1;
  }
  const bool cut = spans.size() > limit;
  if (cut) spans.resize(limit);
  if (truncates && !spans.empty()) {
    Span& last = spans.back();
    const bool tooWide = maxWidth<kUnbounded&& static_cast<double>(last.columns) * adv> maxWidth + 1e-9;
    if (cut || tooWide) {
      // Keep what fits beside the ellipsis.
      const std::size_t room =
          maxWidth < kUnbounded ? static_cast<std::size_t>(std::floor(maxWidth / adv + 1e-9)) : SIZE_MAX;
      // One column is reserved for the ellipsis: 10 columns in width 30 at advance 6 have room for
      // 5, so 4 are kept.
      const std::size_t keep = std::min(last.columns, room == 0 ? 0 : room - 1);
      std::size_t byte = last.from;
      for (std::size_t kept = 0; kept < keep && byte < last.to; ++kept)
        byte += sequenceLength(static_cast<unsigned char>(text.text[byte]));
      std::size_t columns = keep;
      // Spaces before the cut are dropped so that the ellipsis sits directly against the last
      // word.
      while (byte > last.from && columns > 0 && (text.text[byte - 1] == ' ' || text.text[byte - 1] == '\t')) {
        --byte;
        --columns;
      }
      last.to = std::min(byte, last.to);
      last.columns = columns;
      last.truncated = true;
    }
  }

  double top = 0;
  for (const Span& span : spans) {
    const double width = static_cast<double>(span.columns + (span.truncated ? 1 : 0)) * adv;
    double x = 0;
    if (maxWidth < kUnbounded) {
      // Never negative, so a line wider than the limit starts at the left edge under any
      // alignment.
      const double room = std::max(maxWidth - width, 0.0);
      if (text.paragraph.alignment == TextAlignment::center) x = room / 2;
      if (text.paragraph.alignment == TextAlignment::right) x = room;
    }
    // Spacing is added before each line except the first, so none is counted in the total height.
    if (!result.lines.empty()) top += clampGeometry(text.paragraph.lineSpacing);
    TextLine line;
    line.box = {x, top, width, lineHeight};
    line.baseline = top + lineHeight * 0.8;
    line.byteStart = span.from;
    line.byteEnd = span.to;
    line.truncated = span.truncated;
    result.lines.push_back(line);
    result.size.width = std::max(result.size.width, width);
    top += lineHeight;
  }
  result.size.height = top;
  return result;
}

void FixedMetricTextEngine::draw(GraphicsContext& context, const AttributedText& text, const Rect& box,
                                 TextDrawMode mode, double strokeWidth, const Color& strokeColor) const {
  if (!std::isfinite(box.x) || !std::isfinite(box.y) || !std::isfinite(box.width) ||
      !std::isfinite(box.height))
    return;
  // A width clamped to the limit is still read as unbounded by layout.
  const Rect safeBox{clampGeometry(box.x), clampGeometry(box.y), clampGeometry(box.width),
                     clampGeometry(box.height)};
  const TextLayout laid = layout(text, safeBox.width);
  const Font font = safeFont(text.font);
  const double adv = advance(font);
  context.save();
  // Work top-down from the box's top-left whatever the context's orientation.
  context.translate(safeBox.x, safeBox.y);
  if (!context.isFlipped()) context.flipVertically(safeBox.height);
  const auto colorAt = [&](std::size_t utf16) {
    Color color = text.color;
    for (const ColorSpan& span : text.colorSpans) {
      // The loop runs on after a match so that the last span wins. Subtracting instead of adding
      // location and length avoids overflow for huge ranges.
      if (utf16 >= span.location && utf16 - span.location < span.length) color = span.color;
    }
    return color;
  };
  const auto cell = [&](const TextLine& line, std::size_t column, double top, const Color& fill) {
    // At size 10 and regular weight, a cell is 6 wide and its box 5, inset by 0.5 on each side.
    const Rect r{line.box.x + static_cast<double>(column) * adv + 0.05 * font.size, top,
                 adv - 0.1 * font.size, line.baseline - top};
    if (mode == TextDrawMode::stroke) {
      context.setStrokeColor(strokeColor);
      context.setLineWidth(strokeWidth);
      context.strokeRect(r);
    } else {
      context.setFillColor(fill);
      context.fillRect(r);
    }
  };
  for (const TextLine& line : laid.lines) {
    if (maxY(line.box) > safeBox.height + 1e-6) break;
    std::size_t column = 0;
    // Colour spans count from the start of the whole text, so each line resumes at its own offset.
    std::size_t utf16 = utf16Offset(text.text, line.byteStart);
    for (std::size_t i = line.byteStart; i < line.byteEnd;
         i += sequenceLength(static_cast<unsigned char>(text.text[i]))) {
      const char c = text.text[i];
      if (c != ' ' && c != '\t') cell(line, column, line.box.y + 0.1 * font.size, colorAt(utf16));
      // Both counters advance for spaces too, or later characters would shift left and take the
      // wrong colour.
      utf16 += sequenceLength(static_cast<unsigned char>(c)) == 4 ? 2 : 1;
      ++column;
    }
    if (line.truncated) cell(line, column, line.baseline - 0.2 * font.size, text.color);
  }
  context.restore();
}

// Joins the full-height cells of the matching characters across lines. The ellipsis belongs to no
// range, so it is never included.
Rect FixedMetricTextEngine::glyphRect(const AttributedText& text, Size container, std::size_t location,
                                      std::size_t length) const {
  const TextLayout laid = layout(text, container.width);
  const double adv = advance(safeFont(text.font));
  Rect result;
  for (const TextLine& line : laid.lines) {
    if (maxY(line.box) > clampGeometry(container.height) + 1e-6) break;
    std::size_t column = 0;
    std::size_t utf16 = utf16Offset(text.text, line.byteStart);
    for (std::size_t i = line.byteStart; i < line.byteEnd;
         i += sequenceLength(static_cast<unsigned char>(text.text[i])), ++column) {
      const std::size_t units = sequenceLength(static_cast<unsigned char>(text.text[i])) == 4 ? 2 : 1;
      // A character matches by its first UTF-16 unit. In "abc" at size 10 and regular weight,
      // left-aligned, location 1 with length 1 gives x 6 and width 6.
      if (utf16 >= location && utf16 - location < length) {
        result = unionOf(
            result, Rect{line.box.x + static_cast<double>(column) * adv, line.box.y, adv, line.box.height});
      }
      utf16 += units;
    }
  }
  return result;
}

}  // namespace platform
