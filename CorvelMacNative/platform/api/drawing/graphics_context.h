// Drawing into a bitmap with Cairo: paths, fills, strokes, images and text, in points. A
// context is either flipped (y grows downward, origin at the top left, as bitmaps and flipped
// views draw) or not (y grows upward, origin at the bottom left, as unflipped views draw); text
// and images come out upright either way. Geometry is taken as the host may send it: a path,
// rectangle or image place with a value that is not finite draws nothing, and other values are
// clamped to +-kGeometryLimit points before Cairo sees them. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/drawing/color.h"
#include "CorvelMacNative/platform/api/drawing/geometry.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace platform {

enum class CompositingOperation { sourceOver, copy, clear };
enum class LineJoin { miter, round, bevel };
enum class LineCap { butt, round, square };

class GraphicsContext {
 public:
  // Draws into `target` (which must outlive the context) at `scale` pixels per point; the
  // drawing area is target.width / scale x target.height / scale points. Nothing when the
  // bitmap is empty or Cairo cannot draw into it.
  static std::unique_ptr<GraphicsContext> forBitmap(Bitmap& target, double scale = 1, bool flipped = true);
  ~GraphicsContext();
  GraphicsContext(const GraphicsContext&) = delete;
  GraphicsContext& operator=(const GraphicsContext&) = delete;

  // Size of the drawing area in points.
  Size size() const { return size_; }
  double scale() const { return scale_; }
  bool isFlipped() const { return flipped_; }

  // State: transforms, colours, line settings, clip, compositing and shadow.
  void save();
  void restore();
  void translate(double dx, double dy);
  void scaleBy(double sx, double sy);
  // Turns the current coordinates upside down within a band `height` points tall, switching
  // between flipped and unflipped.
  void flipVertically(double height);
  void setFillColor(const Color& color) { state_.fill = color; }
  void setStrokeColor(const Color& color) { state_.stroke = color; }
  void setLineWidth(double width);
  void setLineDash(const std::vector<double>& pattern, double phase);
  void setLineJoin(LineJoin join);
  void setLineCap(LineCap cap);
  void setCompositingOperation(CompositingOperation operation);
  void setShouldAntialias(bool antialias);
  // Shadow under later fills and strokes (offset in the unflipped sense: negative y is
  // downward); blur widens it by a box blur of that radius. An alpha of zero removes it.
  void setShadow(Size offset, double blur, const Color& color);
  void clearShadow() { state_.shadow.reset(); }
  void clipToRect(const Rect& rect);

  // Paths.
  void beginPath();
  void moveTo(Point p);
  void lineTo(Point p);
  void closePath();
  void addRect(const Rect& rect);
  void addRoundedRect(const Rect& rect, double radius);
  void addEllipse(const Rect& rect);
  void fillPath();
  void strokePath();
  void clipToPath();

  // Shapes.
  void fillRect(const Rect& rect);
  void strokeRect(const Rect& rect);
  void fillRoundedRect(const Rect& rect, double radius);
  void strokeRoundedRect(const Rect& rect, double radius);
  // Fills the whole drawing area (clip permitting).
  void fillAll();

  // Fills the clip with a linear gradient from `startColor` at `start` to `endColor` at `end`,
  // extended with the end colours before the start and after the end. Nothing when a point is
  // not finite.
  void drawLinearGradient(Point start, const Color& startColor, Point end, const Color& endColor);

  // Draws an image scaled into `rect`, upright.
  void drawImage(const BitmapView& image, const Rect& rect);

  // For text engines and renderers.
  cairo_t* cairo() const { return cr_; }
  // Runs `draw` with the shadow applied (or directly without a shadow): the drawing is done
  // once as a shadow mask, blurred and offset, then once for real.
  template <typename Draw>
  void withShadow(Draw&& draw);

 private:
  struct Shadow {
    Size offset;
    double blur;
    Color color;
  };
  struct State {
    Color fill = Color{0, 0, 0, 1};
    Color stroke = Color{0, 0, 0, 1};
    std::optional<Shadow> shadow;
    bool flipped = true;
  };
  GraphicsContext(cairo_surface_t* surface, cairo_t* cr, Size size, double scale, bool flipped);
  void applyColor(const Color& color);
  void paintPath(bool stroke);  // fills or strokes the current path with its shadow
  void drawShadowOf(void (*paint)(GraphicsContext&, void*), void* data);
  void shadowed(void (*paint)(GraphicsContext&, void*), void* data);

  cairo_surface_t* surface_;
  cairo_t* cr_;
  Size size_;
  double scale_;
  bool flipped_;
  bool pathInvalid_ = false;
  State state_;
  std::vector<State> saved_;
};

template <typename Draw>
void GraphicsContext::withShadow(Draw&& draw) {
  shadowed([](GraphicsContext& c, void* d) { (*static_cast<std::remove_reference_t<Draw>*>(d))(c); }, &draw);
}

}  // namespace platform
