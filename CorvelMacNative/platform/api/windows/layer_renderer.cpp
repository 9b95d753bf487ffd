/*
 * Paints a layer tree by recursion through Cairo. drawLayerBody paints one layer, works out where
 * its children land and passes them to drawWithOpacity, or to drawProjected when the transform has
 * perspective; both come back to drawLayerBody for the child. The window functions put a
 * background and title bar beneath that walk, and the render functions allocate a bitmap, draw
 * into it and release the context before handing the bitmap out. A thread-local split, set just
 * around a drawing call, makes the same walk leave out parts of the picture.
 */
#include "CorvelMacNative/platform/api/windows/layer_renderer.h"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/layer.h"
#include "CorvelMacNative/platform/api/windows/view.h"
#include "CorvelMacNative/platform/api/windows/window.h"

namespace platform {

namespace {

constexpr Color kTitleBarColor{0.89, 0.89, 0.9, 1};

// A render split at one layer (renderWindowContentAround): the layer's subtree is left out and
// where it lands is noted; with `aboveOnly` only what is painted after it is drawn.
struct PaintSplit {
  // Matched by address, so it must be the very object in the tree, not an equal layer.
  const Layer* at = nullptr;
  bool aboveOnly = false;
  // Turns true when the walk reaches the layer; until then an `aboveOnly` pass paints nothing.
  bool passed = false;
  // Stays empty when the walk never gets to the layer, for instance under a hidden ancestor.
  std::optional<Rect> landed;
  bool draws() const { return !aboveOnly || passed; }
};
// Null during an ordinary render. It points at a local of renderWindowContentAround, and being per
// thread it leaves renders on other threads alone.
thread_local PaintSplit* activeSplit = nullptr;

// Notes the device rectangle (bitmap pixels) the split layer's bounds cover.
void noteLanding(GraphicsContext& context, Size size) {
  // All four corners are mapped because a rotation can make any of them the extreme one; the
  // result is their upright bounding box. With a scale of 2 and an offset of 20, 40 pixels, a 100
  // x 50 layer lands at 20, 40 with size 200 x 100.
  double xs[4] = {0, size.width, 0, size.width};
  double ys[4] = {0, 0, size.height, size.height};
  double left = 1e18, top = 1e18, right = -1e18, bottom = -1e18;
  for (int i = 0; i < 4; ++i) {
    cairo_user_to_device(context.cairo(), &xs[i], &ys[i]);
    left = std::min(left, xs[i]);
    right = std::max(right, xs[i]);
    top = std::min(top, ys[i]);
    bottom = std::max(bottom, ys[i]);
  }
  activeSplit->landed = Rect{left, top, right - left, bottom - top};
}
constexpr Color kTitleColor{0.15, 0.15, 0.17, 1};

void drawGradient(GraphicsContext& context, const GradientLayer& layer, Size size) {
  if (layer.colors.empty()) return;
  // Unit points follow the layer's own orientation: (0, 0) is the bottom left unless the layer
  // is geometry-flipped; drawing space here grows downward.
  const auto place = [&](Point unit) {
    // In an unflipped layer 100 high, unit y 0 gives 100 (the bottom edge) and unit y 1 gives 0.
    return Point{unit.x * size.width,
                 layer.geometryFlipped ? unit.y * size.height : (1 - unit.y) * size.height};
  };
  const Point a = place(layer.startPoint);
  const Point b = place(layer.endPoint);
  cairo_pattern_t* pattern = cairo_pattern_create_linear(a.x, a.y, b.x, b.y);
  const std::size_t n = layer.colors.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The fallback works per colour: one without a location gets its even share, so three colours
    // without locations sit at 0, 0.5 and 1. A single colour is put at 0 to avoid dividing by
    // zero.
    const double at =
        i < layer.locations.size() ? layer.locations[i] : (n == 1 ? 0.0 : static_cast<double>(i) / (n - 1));
    const Color& c = layer.colors[i];
    cairo_pattern_add_color_stop_rgba(pattern, std::clamp(at, 0.0, 1.0), c.red, c.green, c.blue, c.alpha);
  }
  cairo_t* cr = context.cairo();
  cairo_save(cr);
  // Cairo's save does not cover the current path, so a leftover path would be filled along with
  // the rectangle.
  cairo_new_path(cr);
  context.addRoundedRect({0, 0, size.width, size.height}, layer.cornerRadius);
  cairo_set_source(cr, pattern);
  cairo_fill(cr);
  cairo_restore(cr);
  // The context took its own reference when the pattern became the source; this drops the one from
  // creation.
  cairo_pattern_destroy(pattern);
}

void drawContents(GraphicsContext& context, const Layer& layer, const Bitmap& image, Size size) {
  // Also keeps the divisions by the image's size below away from zero.
  if (image.width <= 0 || image.height <= 0) return;
  Rect target{0, 0, size.width, size.height};
  const double scale = layer.contentsScale > 0 ? layer.contentsScale : 1;
  // Size in points: 200 pixels at a contents scale of 2 make 100 points.
  const double iw = image.width / scale;
  const double ih = image.height / scale;
  switch (layer.contentsGravity) {
    case ContentsGravity::resize:
      break;
    case ContentsGravity::resizeAspect:
    case ContentsGravity::resizeAspectFill: {
      const double fx = size.width / iw;
      const double fy = size.height / ih;
      // A 100 x 50 point image in a 200 x 200 layer has factors 2 and 4. Aspect takes 2, giving
      // 200 x 100 placed 50 down; aspect fill takes 4, giving 400 x 200 that starts at x -100 and
      // spills over both sides unless something clips it.
      const double f =
          layer.contentsGravity == ContentsGravity::resizeAspect ? std::min(fx, fy) : std::max(fx, fy);
      target = {(size.width - iw * f) / 2, (size.height - ih * f) / 2, iw * f, ih * f};
      break;
    }
    case ContentsGravity::center:
      // Unscaled, so an image larger than the layer gets a negative origin and overhangs evenly.
      target = {(size.width - iw) / 2, (size.height - ih) / 2, iw, ih};
      break;
    case ContentsGravity::topLeft:
      target = {0, 0, iw, ih};
      break;
  }
  context.drawImage(image.view(), target);
}

// Declared early because the drawing functions below and drawLayerBody call one another.
void drawLayerBody(GraphicsContext& context, const Layer& layer);

// A plane projective map as a 3 x 3 matrix on column vectors (x, y, 1).
struct Homography {
  // Indexed by row, then column.
  std::array<std::array<double, 3>, 3> m;

  static Homography translation(double dx, double dy) { return {{{{1, 0, dx}, {0, 1, dy}, {0, 0, 1}}}}; }
  // this after other: points go through `other` first.
  Homography then(const Homography& other) const {
    Homography r{};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        r.m[i][j] = m[i][0] * other.m[0][j] + m[i][1] * other.m[1][j] + m[i][2] * other.m[2][j];
      }
    }
    return r;
  }
  std::optional<Homography> inverted() const {
    const auto& a = m;
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    // A map this close to singular squashes the plane onto a line, as for a layer seen edge-on,
    // and cannot be undone.
    if (std::fabs(det) < 1e-12) return std::nullopt;
    Homography r{};
    // The transposed cofactors divided by the determinant.
    r.m[0][0] = (a[1][1] * a[2][2] - a[1][2] * a[2][1]) / det;
    r.m[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / det;
    r.m[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / det;
    r.m[1][0] = (a[1][2] * a[2][0] - a[1][0] * a[2][2]) / det;
    r.m[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det;
    r.m[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / det;
    r.m[2][0] = (a[1][0] * a[2][1] - a[1][1] * a[2][0]) / det;
    r.m[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / det;
    r.m[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det;
    return r;
  }
  std::optional<Point> apply(Point p) const {
    // The perspective divisor: a point with w = 2 ends up at half its undivided coordinates. Near
    // zero the point lies on the horizon and has no finite image.
    const double w = m[2][0] * p.x + m[2][1] * p.y + m[2][2];
    if (std::fabs(w) < 1e-12) return std::nullopt;
    return Point{(m[0][0] * p.x + m[0][1] * p.y + m[0][2]) / w,
                 (m[1][0] * p.x + m[1][1] * p.y + m[1][2]) / w};
  }
};

// Draws a layer under a perspective map: the layer is drawn flat into an image at the context's
// scale, which is then warped pixel by pixel (bilinear sampling) onto the device.
void drawProjected(GraphicsContext& context, const Layer& layer, double opacity, const Homography& toParent) {
  const double scale = context.scale();
  const Size size{layer.bounds().width, layer.bounds().height};
  const double pw = std::ceil(size.width * scale);
  const double ph = std::ceil(size.height * scale);
  // Written as a negation so that NaN sizes are refused too; the upper limit bounds the memory and
  // the time of the flat image.
  if (!(pw >= 1 && ph >= 1) || pw > 4096 || ph > 4096) return;
  auto flat = makeBitmap(static_cast<std::int64_t>(pw), static_cast<std::int64_t>(ph));
  if (!flat) return;
  {
    // The inner scope ends this context before the flat image's pixels are sampled below.
    auto inner = GraphicsContext::forBitmap(*flat, scale, true);
    if (!inner) return;
    drawLayerBody(*inner, layer);
  }
  // Device = current transformation after the projective placement; image pixels are points
  // times the scale.
  cairo_matrix_t ctm;
  cairo_get_matrix(context.cairo(), &ctm);
  const Homography device{{{{ctm.xx, ctm.xy, ctm.x0}, {ctm.yx, ctm.yy, ctm.y0}, {0, 0, 1}}}};
  // Read from right to left: image pixels become points, points go through the placement in the
  // parent, and the result goes through the current transformation to device pixels.
  const Homography fromPixels =
      device.then(toParent).then(Homography{{{{1 / scale, 0, 0}, {0, 1 / scale, 0}, {0, 0, 1}}}});
  // The warp runs backwards, from device pixel to image position, so that no destination pixel is
  // left as a hole where the image is stretched.
  const auto back = fromPixels.inverted();
  if (!back) return;
  // Cairo reports a size of zero for a target that is not an image surface, in which case the area
  // below is empty and nothing is drawn.
  cairo_surface_t* target = cairo_get_target(context.cairo());
  const int tw = cairo_image_surface_get_width(target);
  const int th = cairo_image_surface_get_height(target);
  double x0 = tw, y0 = th, x1 = 0, y1 = 0;
  for (Point corner : {Point{0, 0}, Point{pw, 0}, Point{pw, ph}, Point{0, ph}}) {
    const auto p = fromPixels.apply(corner);
    if (!p) return;  // a corner at infinity: nothing sensible to draw
    x0 = std::min(x0, p->x), y0 = std::min(y0, p->y), x1 = std::max(x1, p->x), y1 = std::max(y1, p->y);
  }
  // Corners can lie far outside the image (or beyond int) when a side nears the horizon:
  // clamp to the image before converting.
  const auto clampedTo = [](double value, int limit) {
    return static_cast<int>(std::clamp(value, 0.0, double(limit)));
  };
  // Rounding outwards keeps partly covered pixels: a span from 10.3 to 20.2 becomes columns 10 up
  // to, but not including, 21.
  const int left = clampedTo(std::floor(x0), tw);
  const int top = clampedTo(std::floor(y0), th);
  const int right = clampedTo(std::ceil(x1), tw);
  const int bottom = clampedTo(std::ceil(y1), th);
  if (right <= left || bottom <= top) return;
  auto warped = makeBitmap(right - left, bottom - top);
  if (!warped) return;
  // Blends the four nearest pixels by distance: x = 2.25 takes three quarters of column 2 and one
  // quarter of column 3. Neighbours outside the image add nothing, which fades the edges into
  // transparency.
  const auto sample = [&](double x, double y, int channel) {
    const int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
    const double fx = x - ix, fy = y - iy;
    double sum = 0;
    for (int dy = 0; dy < 2; ++dy) {
      for (int dx = 0; dx < 2; ++dx) {
        const int sx = ix + dx, sy = iy + dy;
        if (sx < 0 || sy < 0 || sx >= flat->width || sy >= flat->height) continue;
        sum += flat->row(sy)[sx * 4 + channel] * (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy);
      }
    }
    return static_cast<std::uint8_t>(std::lround(std::clamp(sum, 0.0, 255.0)));
  };
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      // Half a pixel is added to look up the pixel's centre rather than its corner.
      const auto source = back->apply({x + 0.5, y + 0.5});
      // The half-pixel margin keeps the faded rim that sampling produces just outside the image.
      if (!source || source->x < -0.5 || source->y < -0.5 || source->x > pw + 0.5 || source->y > ph + 0.5)
        continue;
      std::uint8_t* out = warped->row(y - top) + (x - left) * 4;
      // Taking off a half turns a position into a pixel index: the centre of column 2 is at 2.5
      // and must sample as exactly 2.
      for (int c = 0; c < 4; ++c) out[c] = sample(source->x - 0.5, source->y - 0.5, c);
    }
  }
  cairo_t* cr = context.cairo();
  cairo_save(cr);
  // The warped image is already in device pixels, so the current transformation must not be
  // applied a second time.
  cairo_identity_matrix(cr);
  // The surface borrows the bitmap's memory without copying it, so `warped` has to outlive both
  // the surface and the context's use of it as a source, which ends at the restore.
  cairo_surface_t* image =
      cairo_image_surface_create_for_data(warped->pixels.data(), CAIRO_FORMAT_ARGB32, warped->width,
                                          warped->height, static_cast<int>(warped->bytesPerRow()));
  cairo_set_source_surface(cr, image, left, top);
  cairo_paint_with_alpha(cr, opacity);
  cairo_surface_destroy(image);
  cairo_restore(cr);
}

// The layer drawn whole, then blended in at `opacity`, over its shadow when it casts one.
void drawWithOpacity(GraphicsContext& context, const Layer& layer, double opacity) {
  // A shadow without a colour counts as black; one with a fully transparent colour counts as none.
  const bool shadow = layer.shadowOpacity > 0 && (!layer.shadowColor || layer.shadowColor->alpha > 0);
  if (opacity >= 1 && !shadow) {
    drawLayerBody(context, layer);
    return;
  }
  cairo_t* cr = context.cairo();
  // Collecting the layer and its sublayers first makes them fade as one picture. If each were
  // blended at 0.5 by itself, a lower sibling would show through the one covering it.
  cairo_push_group(cr);
  drawLayerBody(context, layer);
  cairo_pattern_t* drawn = cairo_pop_group(cr);
  context.save();
  if (shadow) {
    const Color base = layer.shadowColor.value_or(Color{0, 0, 0, 1});
    // The two strengths multiply: a colour alpha of 0.5 at shadow opacity 0.5 gives 0.25.
    const Color colour{base.red, base.green, base.blue,
                       base.alpha * std::clamp(layer.shadowOpacity, 0.0, 1.0)};
    context.setShadow(layer.shadowOffset, layer.shadowRadius, colour);
  }
  context.withShadow([&](GraphicsContext& c) {
    cairo_set_source(c.cairo(), drawn);
    cairo_paint_with_alpha(c.cairo(), opacity);
  });
  context.restore();
  cairo_pattern_destroy(drawn);
}

// Draws `layer` in the current space, which grows downward with the layer's top-left at the
// origin.
void drawLayerBody(GraphicsContext& context, const Layer& layer) {
  const Size size{layer.bounds().width, layer.bounds().height};
  const Rect local{0, 0, size.width, size.height};
  // Returning here leaves out the sublayers as well, while siblings and ancestors carry on with
  // `passed` set.
  if (activeSplit != nullptr && &layer == activeSplit->at) {
    noteLanding(context, size);
    activeSplit->passed = true;
    return;
  }
  // Taken before the sublayers are visited, because what lies beneath them belongs under the split
  // layer even if it is found among them.
  const bool drawsOwn = activeSplit == nullptr || activeSplit->draws();
  context.save();
  // Applied even when this layer's own look is skipped, since sublayers painted above the split
  // still have to be clipped. The layer's shadow escapes the clip because drawWithOpacity paints
  // it outside this call.
  if (layer.masksToBounds) {
    context.beginPath();
    context.addRoundedRect(local, layer.cornerRadius);
    context.clipToPath();
  }
  if (drawsOwn && layer.backgroundColor && layer.backgroundColor->alpha > 0) {
    context.setFillColor(*layer.backgroundColor);
    context.fillRoundedRect(local, layer.cornerRadius);
  }
  if (const auto* gradient = dynamic_cast<const GradientLayer*>(&layer); drawsOwn && gradient)
    drawGradient(context, *gradient, size);
  // Holding the pointer in a local keeps the image alive while it is drawn, even if a newer one is
  // delivered meanwhile.
  if (const auto image = drawsOwn ? layer.displayedContents() : nullptr)
    drawContents(context, layer, *image, size);
  if (drawsOwn && layer.contentDrawer) {
    // A separate save, so that the clip and the flip end before the sublayers are drawn.
    context.save();
    context.clipToRect(local);
    // Unflipped content draws with y growing upward from the bottom edge.
    if (!layer.geometryFlipped) context.flipVertically(size.height);
    layer.contentDrawer(context);
    context.restore();
  }
  for (const auto& sublayer : layer.sublayers()) {
    // Siblings are drawn in order: a higher zPosition is not modelled beyond the list order.
    const Layer& child = *sublayer;
    if (child.hidden) continue;
    const double opacity = std::clamp(child.presentationOpacity(), 0.0, 1.0);
    // The whole subtree is skipped, so a split layer inside it never lands.
    if (opacity <= 0) continue;
    const Point position = child.presentationPosition();
    const Rect bounds = child.bounds();
    const Point anchor = child.anchorPoint();
    // Where the anchor point lies in this (downward) space, and how far it is from the
    // child's own top-left.
    const double anchorFromTop =
        layer.geometryFlipped ? anchor.y * bounds.height : (1 - anchor.y) * bounds.height;
    // In an unflipped parent 100 high, position y 30 lies 70 from the top. For a child 40 high
    // with anchor y 0.25 the anchor is 30 below the child's top, so that top edge lands at 40.
    const double anchorY = layer.geometryFlipped ? position.y : size.height - position.y;
    const Transform3D t = child.presentationTransform();
    // The transform is given in this layer's orientation; express it in the downward space.
    const double flip = layer.geometryFlipped ? 1 : -1;
    // With perspective the z row and column are dropped, because the layer is a flat sheet at z =
    // 0 and the result is projected onto the plane. Cairo's matrices cannot hold the remaining
    // divisor.
    if (!t.isAffine2D()) {
      // Column-vector homogeneous matrix of the projective part, flipped like the rest.
      const Homography h{{{{t.m[0][0], flip * t.m[1][0], t.m[3][0]},
                           {flip * t.m[0][1], t.m[1][1], flip * t.m[3][1]},
                           {t.m[0][3], flip * t.m[1][3], t.m[3][3]}}}};
      // Points meet the last map first: the anchor is moved to the origin, the transform acts
      // about it, and the result is moved to the position.
      const Homography placed = Homography::translation(position.x, anchorY)
                                    .then(h)
                                    .then(Homography::translation(-anchor.x * bounds.width, -anchorFromTop));
      drawProjected(context, child, opacity, placed);
      continue;
    }
    // Entries that tie y to x or to the offset change sign in the downward space: a translation of
    // 10 up becomes -10, while the y scale keeps its sign.
    cairo_matrix_t m;
    cairo_matrix_init(&m, t.m[0][0], flip * t.m[0][1], flip * t.m[1][0], t.m[1][1], t.m[3][0],
                      flip * t.m[3][1]);
    context.save();
    context.translate(position.x, anchorY);
    cairo_transform(context.cairo(), &m);
    context.translate(-anchor.x * bounds.width, -anchorFromTop);
    drawWithOpacity(context, child, opacity);
    context.restore();
  }
  // The split is asked again rather than reusing `drawsOwn`: the border is painted after the
  // sublayers, so the border of an ancestor of the split layer belongs to the picture above it.
  if ((activeSplit == nullptr || activeSplit->draws()) && layer.borderWidth > 0 && layer.borderColor &&
      layer.borderColor->alpha > 0) {
    context.setStrokeColor(*layer.borderColor);
    context.setLineWidth(layer.borderWidth);
    // A stroke straddles its path, so moving the path in by half the width keeps the border inside
    // the bounds. A width of 4 and a radius of 10 give a path 2 inside with radius 8, whose outer
    // edge has radius 10 again.
    const double inset = layer.borderWidth / 2;
    context.strokeRoundedRect(insetBy(local, inset, inset), std::max(layer.cornerRadius - inset, 0.0));
  }
  context.restore();
}

// The window's background and content view, from the top-left of its content.
void drawWindowContent(GraphicsContext& context, const Window& window) {
  const Rect content = window.contentRect();
  // The background lies beneath every layer, so the `aboveOnly` pass leaves it out.
  const bool background = activeSplit == nullptr || !activeSplit->aboveOnly;
  if (background && window.backgroundColor) {
    context.setFillColor(*window.backgroundColor);
    context.fillRect({0, 0, content.width, content.height});
  } else if (background && window.opaque) {
    context.setFillColor(Color{0.93, 0.93, 0.93, 1});
    context.fillRect({0, 0, content.width, content.height});
  }
  if (const auto& view = window.contentView(); view && !view->isHidden()) {
    context.save();
    context.clipToRect({0, 0, content.width, content.height});
    const Layer& layer = view->layer();
    // The content view's layer is put at the content's top-left; its own position and transform
    // are not consulted here.
    drawWithOpacity(context, layer, std::clamp(layer.presentationOpacity(), 0.0, 1.0));
    context.restore();
  }
}

}  // namespace

std::optional<Bitmap> blankBitmap(Size size, double scale) {
  // The negated comparisons also turn away NaN.
  if (!(scale > 0) || !(size.width > 0) || !(size.height > 0)) return std::nullopt;
  // Rounded up so that a partial pixel at the edge has room: 10.2 points at scale 1.5 is 15.3 and
  // becomes 16.
  const double w = std::ceil(size.width * scale);
  const double h = std::ceil(size.height * scale);
  // Compared as doubles, before the casts, because converting a value out of the integer's range
  // is undefined.
  if (w > static_cast<double>(kMaxBitmapSide) || h > static_cast<double>(kMaxBitmapSide)) return std::nullopt;
  return makeBitmap(static_cast<std::int64_t>(w), static_cast<std::int64_t>(h));
}

void drawWindow(GraphicsContext& context, const Window& window) {
  const Rect frame = window.frame();
  // Whatever height the content does not use is taken as the title bar, at the top of the frame.
  const double titleHeight = frame.height - window.contentRect().height;
  if (window.drawsTitleBar() && titleHeight > 0) {
    context.setFillColor(kTitleBarColor);
    context.fillRect({0, 0, frame.width, titleHeight});
    AttributedText title;
    title.text = window.title;
    title.font = Font{13, FontWeight::semibold};
    title.color = kTitleColor;
    title.paragraph.alignment = TextAlignment::center;
    title.paragraph.lineBreakMode = LineBreakMode::clipping;
    const Size measured = textEngine().measure(title);
    // Leaves 80 points free on both sides, so a 400-point window gives the title 240, and centres
    // it vertically by its measured height. The minimum of 1 keeps the width positive in narrow
    // windows.
    textEngine().draw(
        context, title,
        {80, (titleHeight - measured.height) / 2, std::max(frame.width - 160, 1.0), measured.height});
  }
  context.save();
  // The content moves down even when no title bar is drawn, which leaves that strip unpainted.
  context.translate(0, titleHeight);
  drawWindowContent(context, window);
  context.restore();
}

void drawLayerTree(GraphicsContext& context, const Layer& layer) {
  // drawLayerBody checks `hidden` for sublayers, not for the layer it is given, so the root is
  // checked here. The root's own opacity, transform and shadow are not applied.
  if (layer.hidden) return;
  drawLayerBody(context, layer);
}

std::optional<Bitmap> renderLayer(const Layer& layer, double scale) {
  auto bitmap = blankBitmap({layer.bounds().width, layer.bounds().height}, scale);
  if (!bitmap) return std::nullopt;
  auto context = GraphicsContext::forBitmap(*bitmap, scale, true);
  if (!context) return std::nullopt;
  drawLayerTree(*context, layer);
  // The context is let go before the bitmap it draws into is handed to the caller.
  context.reset();
  return bitmap;
}

std::optional<Bitmap> renderWindow(const Window& window, double scale) {
  auto bitmap = blankBitmap(size(window.frame()), scale);
  if (!bitmap) return std::nullopt;
  auto context = GraphicsContext::forBitmap(*bitmap, scale, true);
  if (!context) return std::nullopt;
  drawWindow(*context, window);
  context.reset();
  return bitmap;
}

std::optional<Bitmap> renderWindowContent(const Window& window, double scale) {
  auto bitmap = blankBitmap(size(window.contentRect()), scale);
  if (!bitmap) return std::nullopt;
  auto context = GraphicsContext::forBitmap(*bitmap, scale, true);
  if (!context) return std::nullopt;
  drawWindowContent(*context, window);
  context.reset();
  return bitmap;
}

std::optional<SplitContent> renderWindowContentAround(const Window& window, const Layer& split,
                                                      double scale) {
  SplitContent out;
  // The window is walked twice. With layers A, B, C painted in that order and B as the split, the
  // first pass yields A and C and the second yields C alone.
  for (const bool aboveOnly : {false, true}) {
    auto bitmap = blankBitmap(size(window.contentRect()), scale);
    if (!bitmap) return std::nullopt;
    auto context = GraphicsContext::forBitmap(*bitmap, scale, true);
    if (!context) return std::nullopt;
    PaintSplit paint;
    paint.at = &split;
    paint.aboveOnly = aboveOnly;
    activeSplit = &paint;
    drawWindowContent(*context, window);
    // Must be cleared before `paint` goes out of scope at the end of this round; a pointer left
    // behind would also distort later renders on this thread.
    activeSplit = nullptr;
    context.reset();
    // The walk never reached the layer, so there is no place to report and the bitmaps are
    // dropped.
    if (!paint.landed) return std::nullopt;
    out.at = *paint.landed;
    (aboveOnly ? out.above : out.rest) = std::move(*bitmap);
  }
  return out;
}

}  // namespace platform
