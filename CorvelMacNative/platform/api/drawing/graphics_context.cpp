/*
 * Draws shapes, gradients and images through a Cairo context laid over a bitmap's own pixels.
 * Cairo holds the transform, clip, line settings and current path, while state_ holds the colours,
 * shadow and orientation, so save and restore move both stacks together. Path calls gather
 * geometry, and paintPath then fills or strokes it by way of withShadow, which runs the same
 * drawing once for the shadow and once for real. Values Cairo might reject are filtered first,
 * because a Cairo context that enters an error state stays there and ignores later drawing.
 */
#include "CorvelMacNative/platform/api/drawing/graphics_context.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/runloop/main_thread.h"

namespace platform {

namespace {

bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }
bool finite(const Rect& r) { return finite(Point{r.x, r.y}) && finite(Point{r.width, r.height}); }

// The rectangle with its edges clamped, computed in double precision so that a huge origin and a
// huge size never meet inside Cairo's fixed-point arithmetic.
Rect clampedRect(const Rect& r) {
  // Clamping the edges instead of the size means a rectangle lying wholly beyond the limit
  // collapses to zero width or height instead of being moved into view.
  const double x0 = clampGeometry(r.x), y0 = clampGeometry(r.y);
  const double x1 = clampGeometry(r.x + r.width), y1 = clampGeometry(r.y + r.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

// A component that is not finite counts as 0, so an infinite alpha gives a transparent colour, not
// an opaque one.
double unit(double component) { return std::isfinite(component) ? std::clamp(component, 0.0, 1.0) : 0; }

// Box blur of every channel of a premultiplied ARGB32 image, `radius` pixels each way, along one
// axis.
void boxBlur(std::uint8_t* data, int width, int height, int stride, int radius, bool horizontal) {
  if (radius <= 0) return;
  const int length = horizontal ? width : height;
  const int lines = horizontal ? height : width;
  // Running totals with one extra entry: entry i holds the sum of the pixels before i, so any
  // window is the difference of two entries and the cost does not grow with the radius. Each
  // line's totals are complete before its pixels are overwritten, which is what allows blurring in
  // place.
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(length + 1) * 4);
  for (int line = 0; line < lines; ++line) {
    const auto at = [&](int i) -> std::uint8_t* {
      return horizontal ? data + static_cast<std::ptrdiff_t>(line) * stride + i * 4
                        : data + static_cast<std::ptrdiff_t>(i) * stride + line * 4;
    };
    for (int c = 0; c < 4; ++c) sums[c] = 0;
    for (int i = 0; i < length; ++i) {
      for (int c = 0; c < 4; ++c) sums[(i + 1) * 4 + c] = sums[i * 4 + c] + at(i)[c];
    }
    for (int i = 0; i < length; ++i) {
      const int lo = std::max(i - radius, 0);
      const int hi = std::min(i + radius + 1, length);
      // With radius 1, the values 0 0 90 0 0 become 0 30 30 30 0. The divisor stays 3 at the ends
      // too, so 90 90 90 becomes 60 90 60. All four channels get the same division, which keeps
      // colour at or below alpha as premultiplied pixels require.
      const int count = 2 * radius + 1;  // edges count as transparent
      for (int c = 0; c < 4; ++c) {
        at(i)[c] = static_cast<std::uint8_t>((sums[hi * 4 + c] - sums[lo * 4 + c]) / count);
      }
    }
  }
}

}  // namespace

std::unique_ptr<GraphicsContext> GraphicsContext::forBitmap(Bitmap& target, double scale, bool flipped) {
  CORVEL_ASSERT_MAIN_THREAD();
  // Writing the test as !(scale > 0) also turns away NaN. The size comparison makes sure the pixel
  // block is large enough for every row Cairo will write.
  if (target.width <= 0 || target.height <= 0 || !(scale > 0) ||
      target.pixels.size() < target.bytesPerRow() * static_cast<std::size_t>(target.height)) {
    return nullptr;
  }
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, target.width);
  // Bitmap rows are tightly packed, so Cairo can draw straight into them only if it needs no
  // padding at the end of a row.
  if (stride != static_cast<int>(target.bytesPerRow())) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create_for_data(target.pixels.data(), CAIRO_FORMAT_ARGB32,
                                                                 target.width, target.height, stride);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    // Cairo reports failure through an object in an error state, not a null pointer, so that
    // object still has to be destroyed.
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_t* cr = cairo_create(surface);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return nullptr;
  }
  const Size size{target.width / scale, target.height / scale};
  cairo_scale(cr, scale, scale);
  // Cairo's y grows downward, so an unflipped context moves the origin to the bottom edge and
  // mirrors. For a bitmap 200 pixels high at scale 2, the height is 100 points and y = 10 lands
  // 180 pixels from the top.
  if (!flipped) {
    cairo_translate(cr, 0, size.height);
    cairo_scale(cr, 1, -1);
  }
  return std::unique_ptr<GraphicsContext>(new GraphicsContext(surface, cr, size, scale, flipped));
}

GraphicsContext::GraphicsContext(cairo_surface_t* surface, cairo_t* cr, Size size, double scale, bool flipped)
    : surface_(surface), cr_(cr), size_(size), scale_(scale), flipped_(flipped) {
  // The orientation is kept in the saved state as well, so that restore can undo a flipVertically.
  // Cairo's own default line width is 2, hence the explicit 1.
  state_.flipped = flipped;
  cairo_set_line_width(cr_, 1);
}

GraphicsContext::~GraphicsContext() {
  // Flushing finishes any pending drawing into the bitmap's pixels. The surface only borrowed
  // them, so destroying it leaves the bitmap intact.
  cairo_surface_flush(surface_);
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

// The path and pathInvalid_ are not part of what is saved, so a path begun before save carries on
// after it.
void GraphicsContext::save() {
  cairo_save(cr_);
  saved_.push_back(state_);
}

void GraphicsContext::restore() {
  // An unmatched restore is ignored, since passing it to Cairo would put the context in an error
  // state for good.
  if (saved_.empty()) return;
  cairo_restore(cr_);
  state_ = saved_.back();
  saved_.pop_back();
  flipped_ = state_.flipped;
}

// Transforms ignore values that are not finite, and a scale of 0 (Cairo cannot invert it).
void GraphicsContext::translate(double dx, double dy) {
  if (finite(Point{dx, dy})) cairo_translate(cr_, clampGeometry(dx), clampGeometry(dy));
}
void GraphicsContext::scaleBy(double sx, double sy) {
  if (finite(Point{sx, sy}) && sx != 0 && sy != 0) cairo_scale(cr_, clampGeometry(sx), clampGeometry(sy));
}

void GraphicsContext::flipVertically(double height) {
  // Maps y to height - y: in a band 100 points tall, 30 becomes 70. Both copies of the orientation
  // change, so a later save records the new one.
  cairo_translate(cr_, 0, clampGeometry(height));
  cairo_scale(cr_, 1, -1);
  flipped_ = !flipped_;
  state_.flipped = flipped_;
}

void GraphicsContext::setLineWidth(double width) {
  cairo_set_line_width(cr_, std::max(clampGeometry(width), 0.0));
}

void GraphicsContext::setLineDash(const std::vector<double>& pattern, double phase) {
  // A pattern Cairo would refuse (negative, not finite, all zero) draws solid lines instead of
  // putting the context in an error state.
  bool usable = std::isfinite(phase);
  double total = 0;
  for (double length : pattern) {
    usable = usable && std::isfinite(length) && length >= 0 && length <= kGeometryLimit;
    if (usable) total += length;
  }
  // An empty pattern has a total of 0 but is valid: it goes on to the last call, where a count of
  // 0 turns dashing off.
  if (!usable || (total <= 0 && !pattern.empty())) {
    cairo_set_dash(cr_, nullptr, 0, 0);
    return;
  }
  cairo_set_dash(cr_, pattern.data(), static_cast<int>(pattern.size()), clampGeometry(phase));
}

void GraphicsContext::setLineJoin(LineJoin join) {
  cairo_set_line_join(cr_, join == LineJoin::round   ? CAIRO_LINE_JOIN_ROUND
                           : join == LineJoin::bevel ? CAIRO_LINE_JOIN_BEVEL
                                                     : CAIRO_LINE_JOIN_MITER);
}

void GraphicsContext::setLineCap(LineCap cap) {
  cairo_set_line_cap(cr_, cap == LineCap::round    ? CAIRO_LINE_CAP_ROUND
                          : cap == LineCap::square ? CAIRO_LINE_CAP_SQUARE
                                                   : CAIRO_LINE_CAP_BUTT);
}

void GraphicsContext::setCompositingOperation(CompositingOperation operation) {
  cairo_set_operator(cr_, operation == CompositingOperation::copy    ? CAIRO_OPERATOR_SOURCE
                          : operation == CompositingOperation::clear ? CAIRO_OPERATOR_CLEAR
                                                                     : CAIRO_OPERATOR_OVER);
}

void GraphicsContext::setShouldAntialias(bool antialias) {
  cairo_set_antialias(cr_, antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
}

void GraphicsContext::setShadow(Size offset, double blur, const Color& color) {
  if (color.alpha <= 0) {
    state_.shadow.reset();
    return;
  }
  // The blur is applied in pixels: 1000 points is already far more than any shadow needs.
  state_.shadow = Shadow{{clampGeometry(offset.width), clampGeometry(offset.height)},
                         std::clamp(finite(Point{blur, 0}) ? blur : 0.0, 0.0, 1000.0),
                         color};
}

// Cairo intersects each new clip with the one in force, so a clip can only shrink; widening it
// again takes a save before and a restore after. Any path under construction is discarded.
void GraphicsContext::clipToRect(const Rect& rect) {
  cairo_new_path(cr_);
  if (finite(rect)) {
    const Rect r = clampedRect(rect);
    cairo_rectangle(cr_, r.x, r.y, r.width, r.height);
  }
  cairo_clip(cr_);  // an empty path clips everything away
}

// Fill and stroke share Cairo's single source, so the setters only record colours and the right
// one is applied just before painting.
void GraphicsContext::applyColor(const Color& color) {
  cairo_set_source_rgba(cr_, unit(color.red), unit(color.green), unit(color.blue), unit(color.alpha));
}

// A path with any value that is not finite draws nothing, and clips everything away.
void GraphicsContext::beginPath() {
  cairo_new_path(cr_);
  pathInvalid_ = false;
}
void GraphicsContext::moveTo(Point p) {
  if (!finite(p)) {
    pathInvalid_ = true;
    return;
  }
  cairo_move_to(cr_, clampGeometry(p.x), clampGeometry(p.y));
}
void GraphicsContext::lineTo(Point p) {
  if (!finite(p)) {
    pathInvalid_ = true;
    return;
  }
  cairo_line_to(cr_, clampGeometry(p.x), clampGeometry(p.y));
}
void GraphicsContext::closePath() { cairo_close_path(cr_); }
void GraphicsContext::addRect(const Rect& rect) {
  if (!finite(rect)) {
    pathInvalid_ = true;
    return;
  }
  const Rect r = clampedRect(rect);
  cairo_rectangle(cr_, r.x, r.y, r.width, r.height);
}

void GraphicsContext::addRoundedRect(const Rect& rectIn, double radius) {
  if (!finite(rectIn) || !std::isfinite(radius)) {
    pathInvalid_ = true;
    return;
  }
  const Rect rect = clampedRect(rectIn);
  // The radius is held to half the shorter side, so a 40 x 10 rectangle asked for radius 8 gets 5
  // and has semicircular ends. A negative side gives 0 and falls through to a plain rectangle.
  const double r = std::clamp(radius, 0.0, std::max(std::min(rect.width, rect.height) / 2, 0.0));
  if (r <= 0) {
    addRect(rect);
    return;
  }
  const double x0 = rect.x, y0 = rect.y, x1 = maxX(rect), y1 = maxY(rect);
  // Starting a new subpath prevents a line from the previous point to the first arc. Cairo joins
  // the end of each arc to the start of the next, which draws the straight sides.
  cairo_new_sub_path(cr_);
  cairo_arc(cr_, x1 - r, y0 + r, r, -M_PI / 2, 0);
  cairo_arc(cr_, x1 - r, y1 - r, r, 0, M_PI / 2);
  cairo_arc(cr_, x0 + r, y1 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr_, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr_);
}

void GraphicsContext::addEllipse(const Rect& rectIn) {
  if (!finite(rectIn)) {
    pathInvalid_ = true;
    return;
  }
  const Rect rect = clampedRect(rectIn);
  // A zero width or height would become a zero scale below, which Cairo cannot invert.
  if (rect.width <= 0 || rect.height <= 0) return;
  // The ellipse is a unit circle added under a stretched transform. Restoring before any stroke
  // keeps its shape but leaves the pen unstretched, so the outline has an even width.
  cairo_save(cr_);
  cairo_translate(cr_, midX(rect), midY(rect));
  cairo_scale(cr_, rect.width / 2, rect.height / 2);
  cairo_new_sub_path(cr_);
  cairo_arc(cr_, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr_);
}

// Painting leaves the current path empty, so filling and then stroking one shape takes building it
// twice. An invalid path is dropped whole instead of drawn in part, and the flag holds until the
// next beginPath.
void GraphicsContext::paintPath(bool stroke) {
  if (pathInvalid_) {
    cairo_new_path(cr_);
    return;
  }
  // Filling or stroking consumes the path, so the shadow pass and the drawing each take a copy.
  cairo_path_t* path = cairo_copy_path(cr_);
  // The copy is in user coordinates and is appended under the same transform it was taken in, so
  // it lands in the same place on both passes.
  withShadow([&](GraphicsContext& c) {
    cairo_new_path(c.cr_);
    cairo_append_path(c.cr_, path);
    c.applyColor(stroke ? c.state_.stroke : c.state_.fill);
    stroke ? cairo_stroke(c.cr_) : cairo_fill(c.cr_);
  });
  cairo_path_destroy(path);
}

void GraphicsContext::fillPath() { paintPath(false); }

void GraphicsContext::strokePath() { paintPath(true); }

void GraphicsContext::clipToPath() {
  // Clipping to an emptied path leaves nothing drawable until a restore.
  if (pathInvalid_) cairo_new_path(cr_);
  cairo_clip(cr_);
}

void GraphicsContext::fillRect(const Rect& rect) {
  beginPath();
  addRect(rect);
  fillPath();
}

void GraphicsContext::strokeRect(const Rect& rect) {
  beginPath();
  addRect(rect);
  strokePath();
}

void GraphicsContext::fillRoundedRect(const Rect& rect, double radius) {
  beginPath();
  addRoundedRect(rect, radius);
  fillPath();
}

void GraphicsContext::strokeRoundedRect(const Rect& rect, double radius) {
  beginPath();
  addRoundedRect(rect, radius);
  strokePath();
}

void GraphicsContext::fillAll() {
  // cairo_paint covers everything inside the clip and needs no path, so a path under construction
  // survives.
  withShadow([](GraphicsContext& c) {
    c.applyColor(c.state_.fill);
    cairo_paint(c.cr_);
  });
}

void GraphicsContext::drawLinearGradient(Point start, const Color& startColor, Point end,
                                         const Color& endColor) {
  if (!finite(start) || !finite(end)) return;
  cairo_pattern_t* gradient = cairo_pattern_create_linear(clampGeometry(start.x), clampGeometry(start.y),
                                                          clampGeometry(end.x), clampGeometry(end.y));
  if (cairo_pattern_status(gradient) == CAIRO_STATUS_SUCCESS) {
    for (const auto& [offset, color] : {std::pair{0.0, startColor}, std::pair{1.0, endColor}}) {
      cairo_pattern_add_color_stop_rgba(gradient, offset, unit(color.red), unit(color.green),
                                        unit(color.blue), unit(color.alpha));
    }
    cairo_pattern_set_extend(gradient, CAIRO_EXTEND_PAD);
    // The gradient is painted directly, without the shadow pass. Saving around it keeps the
    // gradient from remaining as Cairo's source.
    cairo_save(cr_);
    cairo_set_source(cr_, gradient);
    cairo_paint(cr_);
    cairo_restore(cr_);
  }
  cairo_pattern_destroy(gradient);
}

void GraphicsContext::drawImage(const BitmapView& image, const Rect& rectIn) {
  if (!finite(rectIn)) return;
  const Rect rect = clampedRect(rectIn);
  if (image.width <= 0 || image.height <= 0 || image.pixels == nullptr || rect.width <= 0 || rect.height <= 0)
    return;
  // Besides the size limits, this refuses a stride shorter than 4 x width, with which reading a
  // row would run into the next one and past the end of the last.
  if (!bitmapGeometryAllowed(image.width, image.height, static_cast<std::int64_t>(image.bytesPerRow))) return;
  // Cairo wants its own stride: copy rows when the image's differs.
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, image.width);
  std::vector<std::uint8_t> copy;
  const std::uint8_t* pixels = image.pixels;
  if (static_cast<std::size_t>(stride) != image.bytesPerRow) {
    copy.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y) {
      std::copy_n(image.row(y), static_cast<std::size_t>(image.width) * 4,
                  copy.data() + static_cast<std::size_t>(y) * stride);
    }
    pixels = copy.data();
  }
  // The cast only satisfies Cairo's signature: the surface serves as a source and is not drawn on.
  // It borrows the pixels, so `copy` has to live until the surface is destroyed at the end.
  cairo_surface_t* source = cairo_image_surface_create_for_data(
      const_cast<std::uint8_t*>(pixels), CAIRO_FORMAT_ARGB32, image.width, image.height, stride);
  if (cairo_surface_status(source) == CAIRO_STATUS_SUCCESS) {
    withShadow([&](GraphicsContext& c) {
      cairo_save(c.cr_);
      cairo_translate(c.cr_, rect.x, rect.y);
      if (!c.flipped_) {  // keep the image's top row at the top
        cairo_translate(c.cr_, 0, rect.height);
        cairo_scale(c.cr_, 1, -1);
      }
      // From here one unit is one image pixel, so the source and the rectangle can be given in
      // image sizes. A 32-pixel image in a 16-point rectangle gets a factor of 0.5.
      cairo_scale(c.cr_, rect.width / image.width, rect.height / image.height);
      cairo_set_source_surface(c.cr_, source, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(c.cr_), CAIRO_FILTER_GOOD);
      // Without padding, the filter would mix transparent surroundings into the border pixels and
      // the image's edges would fade when scaled.
      cairo_pattern_set_extend(cairo_get_source(c.cr_), CAIRO_EXTEND_PAD);
      cairo_rectangle(c.cr_, 0, 0, image.width, image.height);
      cairo_fill(c.cr_);
      cairo_restore(c.cr_);
    });
  }
  cairo_surface_destroy(source);
}

// With a shadow set, `paint` runs twice, so it must give the same result each time and not use up
// its data. The shadow goes first so that the real drawing covers it.
void GraphicsContext::shadowed(void (*paint)(GraphicsContext&, void*), void* data) {
  if (!state_.shadow) {
    paint(*this, data);
    return;
  }
  drawShadowOf(paint, data);
  paint(*this, data);
}

void GraphicsContext::drawShadowOf(void (*paint)(GraphicsContext&, void*), void* data) {
  const Shadow shadow = *state_.shadow;
  state_.shadow.reset();  // the mask pass itself draws without a shadow
  // The drawing is redirected into a temporary group, and popping it hands back the result as a
  // pattern whose alpha gives the shadow's shape.
  cairo_push_group_with_content(cr_, CAIRO_CONTENT_COLOR_ALPHA);
  paint(*this, data);
  cairo_pattern_t* mask = cairo_pop_group(cr_);
  cairo_surface_t* maskSurface = nullptr;
  // The blur works on pixels in memory, so a group held in any other kind of surface is used
  // unblurred.
  if (cairo_pattern_get_surface(mask, &maskSurface) == CAIRO_STATUS_SUCCESS &&
      cairo_surface_get_type(maskSurface) == CAIRO_SURFACE_TYPE_IMAGE) {
    cairo_surface_flush(maskSurface);
    // Two passes per axis at half the radius reach the full radius with a smoother falloff than
    // one box. Blur 8 at scale 2 gives radius 8 and passes of 4. Blur 1 at scale 1 rounds to 1,
    // then halves to 0, so the edge stays sharp.
    const int radius = static_cast<int>(std::lround(shadow.blur * scale_ / 2));
    for (bool horizontal : {true, false, true, false}) {
      boxBlur(cairo_image_surface_get_data(maskSurface), cairo_image_surface_get_width(maskSurface),
              cairo_image_surface_get_height(maskSurface), cairo_image_surface_get_stride(maskSurface),
              radius / 2, horizontal);
    }
    // Cairo has to be told that its pixels were changed directly, or it may use stale contents.
    cairo_surface_mark_dirty(maskSurface);
  }
  // Offsets count upward as on screen; the device grows downward.
  double dx = shadow.offset.width * scale_;
  double dy = -shadow.offset.height * scale_;
  // Going through device distance makes the shadow fall the same way whatever the current
  // transform. An offset height of -2 at scale 2 is 4 pixels down, which becomes +2 in a plain
  // flipped context and -2 in an unflipped one.
  cairo_device_to_user_distance(cr_, &dx, &dy);
  cairo_save(cr_);
  cairo_translate(cr_, dx, dy);
  applyColor(shadow.color);
  // Only the mask's alpha counts here; the colours drawn into the group are replaced by the shadow
  // colour.
  cairo_mask(cr_, mask);
  cairo_restore(cr_);
  cairo_pattern_destroy(mask);
  // Putting the shadow back lets later drawing cast it too. It is therefore set again while the
  // real pass runs, so a callback that itself calls fillPath casts a shadow there.
  state_.shadow = shadow;
}

}  // namespace platform
