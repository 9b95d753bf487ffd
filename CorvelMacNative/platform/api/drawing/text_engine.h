// Text measuring, line layout and drawing. The real engine lays text out with Pango in the
// DejaVu fonts and draws it with Cairo; the fixed-metric engine gives every character the same
// advance so that geometry tests know sizes in advance. Ranges of attributed text are counted in
// UTF-16 code units, as the program's callers count them. Main thread only.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/drawing/color.h"
#include "CorvelMacNative/platform/api/drawing/geometry.h"

namespace platform {

class GraphicsContext;

// Weights of the system font; DejaVu has regular and bold faces, so the engine draws medium and
// lighter with the regular face and semibold and heavier with the bold face.
enum class FontWeight { light = 300, regular = 400, medium = 500, semibold = 600, bold = 700, heavy = 800 };

struct Font {
  double size = 13;
  FontWeight weight = FontWeight::regular;
  friend bool operator==(const Font&, const Font&) = default;
};

enum class TextAlignment { left, center, right };
// Tail truncation wraps at words like word wrapping when a line limit above 1 is set, and ends
// the last line that fits the limit (the only line without a limit) with an ellipsis when the
// text goes on past it.
enum class LineBreakMode { wordWrapping, charWrapping, clipping, truncatingTail };

struct ParagraphStyle {
  TextAlignment alignment = TextAlignment::left;
  LineBreakMode lineBreakMode = LineBreakMode::wordWrapping;
  double lineSpacing = 0;  // extra points between lines
  std::optional<double> minimumLineHeight;
  std::optional<double> maximumLineHeight;
  // Lines beyond this many are left out of the layout; 0 sets no limit.
  std::size_t maximumNumberOfLines = 0;
};

// The number of lines a paragraph keeps at most (SIZE_MAX: no limit).
std::size_t lineLimit(const ParagraphStyle& paragraph);

// A colour over a range of UTF-16 code units; later spans win where they overlap.
struct ColorSpan {
  std::size_t location = 0;
  std::size_t length = 0;
  Color color;
};

struct AttributedText {
  std::string text;  // UTF-8
  Font font;
  ParagraphStyle paragraph;
  Color color{0, 0, 0, 1};
  std::vector<ColorSpan> colorSpans;
};

struct TextLine {
  Rect box;                   // from the top-left of the layout, y downward
  double baseline = 0;        // distance from the layout's top
  std::size_t byteStart = 0;  // UTF-8 range of the line's text
  std::size_t byteEnd = 0;
  bool truncated = false;  // the line ends with an ellipsis in place of the rest of the text
};

struct TextLayout {
  Size size;  // of all lines: widest line by their total height
  std::vector<TextLine> lines;
};

enum class TextDrawMode { fill, stroke };

inline constexpr double kUnbounded = std::numeric_limits<double>::infinity();

class TextEngine {
 public:
  virtual ~TextEngine() = default;

  // Lines of the text wrapped to `maxWidth` (kUnbounded: only at line breaks). Sizes are
  // fractional; callers round up where they need whole points.
  virtual TextLayout layout(const AttributedText& text, double maxWidth) const = 0;

  // Draws the text wrapped to the box's width, lines from the box's top, each line aligned in
  // the box; lines that do not fit wholly in the box's height are left out. In stroke mode the
  // glyph outlines are stroked with the given width, joins and caps round, in `strokeColor`.
  virtual void draw(GraphicsContext& context, const AttributedText& text, const Rect& box,
                    TextDrawMode mode = TextDrawMode::fill, double strokeWidth = 0,
                    const Color& strokeColor = Color{0, 0, 0, 1}) const = 0;

  // The bounding rectangle of the glyphs of a UTF-16 range of the text laid out in a container
  // (wrapped to its width, whole lines within its height, the paragraph's line limit and break
  // mode), from the container's top-left, y downward. Empty when none of the range is shown.
  virtual Rect glyphRect(const AttributedText& text, Size container, std::size_t location,
                         std::size_t length) const = 0;

  Size measure(const AttributedText& text, double maxWidth = kUnbounded) const {
    return layout(text, maxWidth).size;
  }
};

// The process's engine: the Pango engine unless a test installed another.
const TextEngine& textEngine();
// Installs `engine` (null: back to the Pango engine); returns the engine it replaces.
const TextEngine* setTextEngine(const TextEngine* engine);
const TextEngine& pangoTextEngine();

// Host geometry made safe for Cairo and Pango: a finite value clamped to +-kGeometryLimit points.
inline constexpr double kGeometryLimit = 1e6;
double clampGeometry(double value);

// Every character (code point) advances 0.6 x the font size (bold 0.65 x); lines are 1.2 x the
// size apart unless the paragraph bounds them; wrapping breaks at spaces, or anywhere in a word
// longer than the line. Drawing fills one box per visible character, from 0.1 x size below the
// line top to the baseline, in the colour of the last colour span over it; a truncated line's ellipsis is one
// character drawn as a short bar.
class FixedMetricTextEngine final : public TextEngine {
 public:
  TextLayout layout(const AttributedText& text, double maxWidth) const override;
  void draw(GraphicsContext& context, const AttributedText& text, const Rect& box, TextDrawMode mode,
            double strokeWidth, const Color& strokeColor) const override;
  Rect glyphRect(const AttributedText& text, Size container, std::size_t location,
                 std::size_t length) const override;

  static double advance(const Font& font) {
    return font.size * (font.weight >= FontWeight::semibold ? 0.65 : 0.6);
  }
};

// Installs an engine for the life of a scope.
class ScopedTextEngine {
 public:
  explicit ScopedTextEngine(const TextEngine& engine) : previous_(setTextEngine(&engine)) {}
  ~ScopedTextEngine() { setTextEngine(previous_); }
  ScopedTextEngine(const ScopedTextEngine&) = delete;
  ScopedTextEngine& operator=(const ScopedTextEngine&) = delete;

 private:
  const TextEngine* previous_;
};

}  // namespace platform
