// The text engine over Pango and Cairo with the DejaVu Sans faces, at 72 units per inch so that
// one point of font size is one unit of the drawing space. Metrics are unhinted so that measuring
// and drawing agree at every scale.
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"

namespace platform {

namespace {

// Gives LayoutPtr sole charge of the reference that pango_layout_new returns, so the early returns
// in draw and glyphRect release their layout too.
struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectUnref>;

// Pango counts 1024 units to a point, so 1536 units give 1.5.
double fromPango(int units) { return static_cast<double>(units) / PANGO_SCALE; }
// Points in Pango units, clamped first so that no host value overflows them.
int toPango(double points) { return static_cast<int>(std::lround(clampGeometry(points) * PANGO_SCALE)); }

bool isFiniteRect(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// Pango colours have 16 bits a channel: 0.5 becomes 32768, and values outside 0..1 end at 0 or
// 65535.
guint16 channel(double value) {
  return static_cast<guint16>(std::lround(std::clamp(value, 0.0, 1.0) * 65535));
}

// UTF-8 byte offset of a UTF-16 offset (clamped to the text).
std::size_t byteOffsetOfUtf16(const std::string& text, std::size_t utf16) {
  std::size_t units = 0;
  std::size_t i = 0;
  // Steps over whole characters only. In "aé😀b", offset 2 gives byte 3, while offset 3, the middle
  // of the emoji's surrogate pair, gives byte 7, just after it.
  while (i < text.size() && units < utf16) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A four-byte sequence is a code point above U+FFFF, which UTF-16 writes as a surrogate pair,
    // hence two units.
    units += len == 4 ? 2 : 1;
    i = std::min(i + len, text.size());
  }
  return i;
}

// Measures, draws and locates text with one font context made at construction. Each public call
// builds a fresh layout through makeLayout and walks its lines from the top, so all three share
// the same font, wrapping and spacing rules.
class PangoTextEngine final : public TextEngine {
 public:
  PangoTextEngine() {
    PangoFontMap* fontMap = pango_cairo_font_map_get_default();
    context_ = pango_font_map_create_context(fontMap);
    pango_cairo_context_set_resolution(context_, 72);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    // Pango keeps its own copy of the options, so they can be destroyed right after.
    pango_cairo_context_set_font_options(context_, options);
    cairo_font_options_destroy(options);
  }
  ~PangoTextEngine() override { g_object_unref(context_); }

  // The size reported is the widest line's width and the lowest line bottom. Empty text gives no
  // lines at all.
  TextLayout layout(const AttributedText& text, double maxWidth) const override {
    TextLayout result;
    if (text.text.empty()) return result;
    LayoutPtr laid = makeLayout(text, maxWidth);
    const std::size_t limit = lineLimit(text.paragraph);
    const bool ellipsized = pango_layout_is_ellipsized(laid.get());
    PangoLayoutIter* iter = pango_layout_get_iter(laid.get());
    do {
      // Pango applies its own line count to each paragraph and only when truncating, so the limit
      // for the whole text is kept here. With a limit of 1, "a\nb" would otherwise give two lines.
      if (result.lines.size() >= limit) break;
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(iter, nullptr, &logical);
      PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
      TextLine out;
      out.box = {fromPango(logical.x), fromPango(logical.y), fromPango(logical.width),
                 fromPango(logical.height)};
      out.baseline = fromPango(pango_layout_iter_get_baseline(iter));
      // Offsets count bytes of the text makeLayout gave to Pango, without the line break: "ab\ncd"
      // gives 0..2 and 3..5.
      out.byteStart = static_cast<std::size_t>(line->start_index);
      out.byteEnd = static_cast<std::size_t>(line->start_index + line->length);
      result.size.width = std::max(result.size.width, out.box.width);
      result.size.height = std::max(result.size.height, maxY(out.box));
      result.lines.push_back(out);
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    // Pango reports the ellipsis for the layout as a whole, so the mark goes on the last line
    // returned.
    if (ellipsized && !result.lines.empty()) result.lines.back().truncated = true;
    return result;
  }

  void draw(GraphicsContext& context, const AttributedText& text, const Rect& boxIn, TextDrawMode mode,
            double strokeWidth, const Color& strokeColor) const override {
    if (text.text.empty() || !isFiniteRect(boxIn)) return;
    const Rect box{clampGeometry(boxIn.x), clampGeometry(boxIn.y), clampGeometry(boxIn.width),
                   clampGeometry(boxIn.height)};
    if (box.width <= 0 || box.height <= 0) return;
    LayoutPtr laid = makeLayout(text, box.width);
    // Alignment needs a width even when the text does not wrap.
    pango_layout_set_width(laid.get(), toPango(box.width));
    const std::size_t limit = lineLimit(text.paragraph);
    std::size_t drawn = 0;
    cairo_t* cr = context.cairo();
    context.save();
    context.translate(box.x, box.y);
    // Pango's y grows downwards, so a context that is not flipped is turned over within the box
    // before any line is placed.
    if (!context.isFlipped()) context.flipVertically(box.height);
    context.withShadow([&](GraphicsContext&) {
      PangoLayoutIter* iter = pango_layout_get_iter(laid.get());
      do {
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(iter, nullptr, &logical);
        if (fromPango(logical.y + logical.height) > box.height + 1e-6) break;  // whole lines only
        if (drawn++ >= limit) break;
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
        cairo_move_to(cr, fromPango(logical.x), fromPango(pango_layout_iter_get_baseline(iter)));
        if (mode == TextDrawMode::stroke) {
          // Starting a new path also drops the current point, so the move to the baseline has to
          // be repeated before the outlines are added.
          cairo_new_path(cr);
          cairo_move_to(cr, fromPango(logical.x), fromPango(pango_layout_iter_get_baseline(iter)));
          // The path holds outlines without colours, so colour spans do not show in stroke mode
          // and the whole line takes strokeColor.
          pango_cairo_layout_line_path(cr, line);
          cairo_set_source_rgba(cr, strokeColor.red, strokeColor.green, strokeColor.blue, strokeColor.alpha);
          cairo_set_line_width(cr, strokeWidth);
          cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
          cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
          cairo_stroke(cr);
        } else {
          // This is the base colour; the foreground attributes set by makeLayout replace it within
          // their spans.
          cairo_set_source_rgba(cr, text.color.red, text.color.green, text.color.blue, text.color.alpha);
          pango_cairo_show_layout_line(cr, line);
        }
      } while (pango_layout_iter_next_line(iter));
      pango_layout_iter_free(iter);
    });
    context.restore();
  }

  // Turns the UTF-16 range into bytes, cuts it to each line that draw would show, and unites the
  // boxes of the pieces. A range on hidden lines leaves the result as it started.
  Rect glyphRect(const AttributedText& text, Size container, std::size_t location,
                 std::size_t length) const override {
    Rect result;
    if (text.text.empty() || length == 0 || !std::isfinite(container.height)) return result;
    LayoutPtr laid = makeLayout(text, container.width);
    // Aligned as drawing aligns it.
    if (container.width > 0 && container.width < kGeometryLimit)
      pango_layout_set_width(laid.get(), toPango(container.width));
    // Offsets are taken in Pango's copy because repairing the text can change its length: one
    // stray byte becomes a three-byte replacement character.
    const char* utf8 = pango_layout_get_text(laid.get());
    const std::string laidText(utf8 != nullptr ? utf8 : "");
    const int start = static_cast<int>(byteOffsetOfUtf16(laidText, location));
    // The inner minimum stops the sum from wrapping: location 5 with length SIZE_MAX ends at
    // SIZE_MAX, which means the end of the text.
    const int end =
        static_cast<int>(byteOffsetOfUtf16(laidText, location + std::min(length, SIZE_MAX - location)));
    if (end <= start) return result;
    const std::size_t limit = lineLimit(text.paragraph);
    std::size_t lines = 0;
    PangoLayoutIter* iter = pango_layout_get_iter(laid.get());
    do {
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(iter, nullptr, &logical);
      if (fromPango(logical.y + logical.height) > clampGeometry(container.height) + 1e-6) break;
      if (lines++ >= limit) break;
      PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
      // For a line of bytes 10..20, a range of 15..30 leaves 15..20 here and the rest to the next
      // line.
      const int from = std::max(start, line->start_index);
      const int to = std::min(end, line->start_index + line->length);
      // In a do-while loop, continue still evaluates the condition, so the iterator moves to the
      // next line.
      if (to <= from) continue;
      int* ranges = nullptr;
      int count = 0;
      // One range can cover several separate stretches where left-to-right and right-to-left text
      // mix. Pango allocates the array of start and end pairs, and it is freed below.
      pango_layout_line_get_x_ranges(line, from, to, &ranges, &count);
      for (int i = 0; i < count; ++i) {
        // Ranges are relative to the layout's left edge, as line extents are.
        result =
            unionOf(result, Rect{fromPango(ranges[2 * i]), fromPango(logical.y),
                                 fromPango(ranges[2 * i + 1] - ranges[2 * i]), fromPango(logical.height)});
      }
      g_free(ranges);
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    return result;
  }

 private:
  // Returns a layout owned by the caller. It wraps only for a width above zero and below
  // kGeometryLimit, and never in clipping mode, where only line breaks in the text start new
  // lines.
  LayoutPtr makeLayout(const AttributedText& text, double maxWidth) const {
    LayoutPtr laid(pango_layout_new(context_));
    // Pango needs valid UTF-8: damaged bytes become replacement characters.
    gchar* valid = g_utf8_make_valid(text.text.data(), static_cast<gssize>(text.text.size()));
    const std::string utf8(valid);
    g_free(valid);
    pango_layout_set_text(laid.get(), utf8.data(), static_cast<int>(utf8.size()));

    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, "DejaVu Sans");
    // A size of 0 becomes 0.1, and NaN or infinity becomes 13.
    const double fontSize = std::isfinite(text.font.size) ? std::clamp(text.font.size, 0.1, 10000.0) : 13;
    pango_font_description_set_absolute_size(description, fontSize * PANGO_SCALE);
    // The number passes unchanged, so it must be on Pango's scale, where 400 is normal and 700 is
    // bold.
    pango_font_description_set_weight(description,
                                      static_cast<PangoWeight>(static_cast<int>(text.font.weight)));
    pango_layout_set_font_description(laid.get(), description);

    const ParagraphStyle& paragraph = text.paragraph;
    pango_layout_set_alignment(laid.get(), paragraph.alignment == TextAlignment::center  ? PANGO_ALIGN_CENTER
                                           : paragraph.alignment == TextAlignment::right ? PANGO_ALIGN_RIGHT
                                                                                         : PANGO_ALIGN_LEFT);
    const bool bounded = maxWidth < kGeometryLimit && maxWidth > 0;  // NaN is not
    const std::size_t limit = lineLimit(paragraph);
    if (paragraph.lineBreakMode != LineBreakMode::clipping && bounded) {
      pango_layout_set_width(laid.get(), toPango(maxWidth));
      // The word mode still breaks inside a word that is too wide for a line by itself.
      pango_layout_set_wrap(laid.get(), paragraph.lineBreakMode == LineBreakMode::charWrapping
                                            ? PANGO_WRAP_CHAR
                                            : PANGO_WRAP_WORD_CHAR);
      if (paragraph.lineBreakMode == LineBreakMode::truncatingTail) {
        // A negative height counts lines: the last one kept ends in an ellipsis.
        pango_layout_set_ellipsize(laid.get(), PANGO_ELLIPSIZE_END);
        // The cap keeps a very large limit within int before it is negated.
        pango_layout_set_height(laid.get(), -static_cast<int>(std::min<std::size_t>(limit, 10000)));
      }
    }
    pango_layout_set_spacing(laid.get(), toPango(std::max(paragraph.lineSpacing, 0.0)));
    if (paragraph.minimumLineHeight || paragraph.maximumLineHeight) {
      PangoFontMetrics* metrics = pango_context_get_metrics(context_, description, nullptr);
      const double natural =
          fromPango(pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics));
      pango_font_metrics_unref(metrics);
      double wanted = natural;
      if (paragraph.minimumLineHeight) wanted = std::max(wanted, clampGeometry(*paragraph.minimumLineHeight));
      // Applied after the minimum, so the maximum wins when they conflict: 20 and 18 give 18.
      if (paragraph.maximumLineHeight) wanted = std::min(wanted, clampGeometry(*paragraph.maximumLineHeight));
      // Pango takes a factor of the font's own height: a natural 15 with a minimum of 18 gives
      // 1.2.
      if (natural > 0) pango_layout_set_line_spacing(laid.get(), static_cast<float>(wanted / natural));
    }
    // Freed only now because the metrics lookup above still needs it; the layout has its own copy.
    pango_font_description_free(description);

    PangoAttrList* attributes = pango_attr_list_new();
    for (const ColorSpan& span : text.colorSpans) {
      const std::size_t start = byteOffsetOfUtf16(utf8, span.location);
      const std::size_t end = byteOffsetOfUtf16(utf8, span.location + span.length);
      // Skips empty spans and those that begin past the end of the text.
      if (end <= start) continue;
      PangoAttribute* colour = pango_attr_foreground_new(channel(span.color.red), channel(span.color.green),
                                                         channel(span.color.blue));
      // Pango reads an alpha of 0 as not set, so a fully transparent span gets 1 of 65535 instead.
      PangoAttribute* alpha =
          pango_attr_foreground_alpha_new(std::max<guint16>(channel(span.color.alpha), 1));
      colour->start_index = alpha->start_index = static_cast<guint>(start);
      colour->end_index = alpha->end_index = static_cast<guint>(end);
      // The list takes ownership of the attribute and replaces the same kind where ranges overlap,
      // so later spans win: blue at 4..6 over red at 0..10 leaves red at 0..4 and 6..10.
      pango_attr_list_change(attributes, colour);
      pango_attr_list_change(attributes, alpha);
    }
    pango_layout_set_attributes(laid.get(), attributes);
    pango_attr_list_unref(attributes);
    return laid;
  }

  // Holds the engine's own reference, released in the destructor; makeLayout uses it for each
  // layout and for font metrics.
  PangoContext* context_ = nullptr;
};

}  // namespace

// The engine is built on the first call, once even if threads race, and callers share it without
// owning it.
const TextEngine& pangoTextEngine() {
  static const PangoTextEngine engine;
  return engine;
}

}  // namespace platform
