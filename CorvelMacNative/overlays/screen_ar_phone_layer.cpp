/*
 * The phone image goes through two stages that depend on different inputs. updatePhoneLayer hashes
 * the canvas and block content and calls renderPhoneImage only when that hash differs from the
 * cached one or no image is held. It then solves quadTransform on every update, so corners that
 * merely move or sway cost a new transform and no drawing. The layer and the cache carry the state
 * between calls, so a caller must keep passing the same pair.
 */
#include "CorvelMacNative/overlays/screen_ar_phone_layer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "CorvelMacNative/overlays/screen_ar_block_text.h"
#include "CorvelMacNative/overlays/screen_ar_surfaces.h"
#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/windows/layer.h"
#include "CorvelMacNative/shared/hex_color.h"

namespace overlays {

using platform::Point;
using platform::Rect;

void drawBlockBackground(platform::GraphicsContext& context, const ScreenArBlock& block, const Rect& rect) {
  // The gradient's end points are fractions of the rectangle, so (1, 0.5) becomes the middle of
  // its right edge.
  const BackgroundGradient gradient = backgroundGradient(block, rect);
  const auto at = [&](Point unit) {
    return Point{rect.x + unit.x * rect.width, rect.y + unit.y * rect.height};
  };
  // The clip lasts until restore; without the pair it would also cut off every block drawn
  // afterwards.
  context.save();
  context.beginPath();
  context.addRoundedRect(rect, 2.5);
  context.clipToPath();
  context.drawLinearGradient(at(gradient.startPoint), gradient.start, at(gradient.endPoint), gradient.end);
  context.restore();
}

// Each side is limited on its own, so the proportions can change: 360 x 640 gives 720 x 1280, but
// 1000 x 900 gives 1600 x 1800. renderPhoneImage therefore scales each axis by its own factor.
platform::Size phoneImagePixels(double canvasWidth, double canvasHeight) {
  return {std::clamp(std::round(2 * canvasWidth), 64.0, 1600.0),
          std::clamp(std::round(2 * canvasHeight), 64.0, 2000.0)};
}

std::optional<platform::Bitmap> renderPhoneImage(const std::vector<ScreenArBlock>& blocks, double cw,
                                                 double ch) {
  const platform::Size pixels = phoneImagePixels(cw, ch);
  auto bitmap =
      platform::makeBitmap(static_cast<std::int64_t>(pixels.width), static_cast<std::int64_t>(pixels.height));
  if (!bitmap) return std::nullopt;
  {
    auto context = platform::GraphicsContext::forBitmap(*bitmap, 1, /*flipped=*/true);
    if (!context) return std::nullopt;
    context->scaleBy(pixels.width / cw, pixels.height / ch);  // canvas points, origin at the top-left
    for (const ScreenArBlock& block : blocks) {
      // A block without text gets no background either.
      if (block.vi.empty()) continue;
      const BlockRects rects = blockRects(block, cw, ch);
      drawBlockBackground(*context, block, rects.background);  // phone blocks always have one
      // The block's own style keys, on the canvas; never a shared kind-6 size.
      const BlockTextStyle style = blockTextStyle(block, ch, blockColor(block.fg, kTextFallback));
      context->save();
      // Text may reach outside its own rectangle as far as the background goes, but not over
      // neighbouring blocks.
      context->clipToRect(platform::unionOf(rects.background, rects.text));
      drawBlockText(*context, block.vi, style, rects.text);
      context->restore();
    }
  }
  return bitmap;
}

// Solves for the eight numbers a to h in u = (ax + by + c) / (gx + hy + 1) and v = (dx + ey + f) /
// (gx + hy + 1). Each corner gives two linear equations, and column 8 holds the right-hand sides.
std::optional<platform::Transform3D> quadTransform(const std::array<Point, 4>& p, double cw, double ch) {
  const std::array<Point, 4> source{Point{0, 0}, Point{cw, 0}, Point{cw, ch}, Point{0, ch}};
  double m[8][9];
  for (int k = 0; k < 4; ++k) {
    const double x = source[k].x, y = source[k].y, u = p[k].x, v = p[k].y;
    const double rowU[9] = {x, y, 1, 0, 0, 0, -x * u, -y * u, u};
    const double rowV[9] = {0, 0, 0, x, y, 1, -x * v, -y * v, v};
    std::copy(rowU, rowU + 9, m[2 * k]);
    std::copy(rowV, rowV + 9, m[2 * k + 1]);
  }
  for (int i = 0; i < 8; ++i) {
    // The row with the largest entry becomes the pivot. This is required, not just more exact: the
    // corner (0, 0) puts a zero in the very first diagonal place.
    int pivot = i;
    for (int r = i + 1; r < 8; ++r) {
      if (std::abs(m[r][i]) > std::abs(m[pivot][i])) pivot = r;
    }
    // Not finite counts as degenerate as well.
    if (!(std::abs(m[pivot][i]) >= 1e-10) || !std::isfinite(m[pivot][i])) return std::nullopt;
    if (pivot != i) std::swap(m[pivot], m[i]);
    // Copied first, because the loop overwrites m[i][i] on its first step.
    const double divisor = m[i][i];
    for (int c = i; c < 9; ++c) m[i][c] /= divisor;
    // Clearing the column above as well as below the pivot leaves the solution in column 8 with no
    // back-substitution.
    for (int r = 0; r < 8; ++r) {
      if (r == i) continue;
      const double factor = m[r][i];
      for (int c = i; c < 9; ++c) m[r][c] -= factor * m[i][c];
    }
  }
  const double a = m[0][8], b = m[1][8], c = m[2][8], d = m[3][8], e = m[4][8], f = m[5][8], g = m[6][8],
               h = m[7][8];
  // Corners on a line can still solve the equations, with a corner sent to infinity (q = 0) or
  // folded behind (q < 0): such a quadrilateral is degenerate as well.
  for (const Point& corner : source) {
    const double q = g * corner.x + h * corner.y + 1;
    if (!(q > 1e-10) || !std::isfinite(q)) return std::nullopt;
  }
  platform::Transform3D t;
  // Points are row vectors here, so each equation's coefficients run down a column. Corners at
  // half the canvas size give a = e = 0.5 and zeros for b, c, d, f, g and h.
  t.m = {{{a, d, 0, g}, {b, e, 0, h}, {0, 0, 1, 0}, {c, f, 0, 1}}};
  return t;
}

bool updatePhoneLayer(platform::Layer& phoneLayer, PhoneImageCache& cache, double width, double height,
                      const std::vector<ScreenArSurface>& surfaces) {
  const auto phone =
      std::find_if(surfaces.begin(), surfaces.end(), [](const ScreenArSurface& s) { return s.kind == 1; });
  if (phone == surfaces.end()) {
    if (!phoneLayer.sublayers().empty()) {
      phoneLayer.removeAllSublayers();
      cache = {};
    }
    return false;
  }
  const std::optional<std::vector<ScreenArBlock>>& blocks = phone->blocks;
  // The cache is kept here, so the image can be used again once the quadrilateral returns.
  if (!phone->quad || !blocks || blocks->empty()) {
    phoneLayer.removeAllSublayers();
    return false;
  }
  const double cw = std::max(phone->cw.value_or(360), 160.0);
  const double ch = std::max(phone->ch.value_or(640), 200.0);
  const double swayX = phone->swayX.value_or(0);
  const double swayY = phone->swayY.value_or(0);
  const std::array<double, 8>& quad = *phone->quad;
  std::array<Point, 4> corners;
  for (int k = 0; k < 4; ++k) {
    // Quad and sway are fractions of the host: with width 1000, swayX 0.01 and quad[0] 0.2, the
    // first corner lies at x = 10 + 200 = 210.
    corners[k] = {width * swayX + width * quad[2 * k], height * swayY + height * quad[2 * k + 1]};
  }

  ContentHasher hash;
  hash.add(roundedToInt64(cw));
  hash.add(roundedToInt64(ch));
  for (const ScreenArBlock& block : *blocks) {
    hash.addText(block.vi);
    hash.addText(block.bgTl.value_or(""));
    hash.addText(block.fg.value_or(""));
  }
  bool rendered = false;
  // A failed rendering leaves the image null, so the next update tries again even with an equal
  // hash.
  if (hash.value() != cache.hash || !cache.image) {
    auto image = renderPhoneImage(*blocks, cw, ch);
    cache.image = image ? std::make_shared<const platform::Bitmap>(std::move(*image)) : nullptr;
    cache.hash = hash.value();
    rendered = true;
  }
  const auto transform = quadTransform(corners, cw, ch);
  if (!cache.image || !transform) {
    phoneLayer.removeAllSublayers();
    return rendered;
  }
  std::shared_ptr<platform::Layer> image;
  if (!phoneLayer.sublayers().empty()) {
    image = phoneLayer.sublayers().front();
  } else {
    image = std::make_shared<platform::Layer>();
    image->geometryFlipped = true;
    // The transform acts about the anchor point. It was solved with the canvas's top-left corner
    // as origin, so an anchor elsewhere would displace the image.
    image->setAnchorPoint({0, 0});
    image->setPosition({0, 0});
    image->contentsScale = 2;
    image->allowsEdgeAntialiasing = true;
    image->minificationFilter = platform::ScalingFilter::trilinear;
    image->magnificationFilter = platform::ScalingFilter::linear;
    phoneLayer.addSublayer(image);
  }
  // The bounds stay in canvas points, whatever the bitmap's pixel size, because quadTransform maps
  // exactly this rectangle.
  image->setBounds({0, 0, cw, ch});
  image->contents = cache.image;
  image->setTransform(*transform);
  return rendered;
}

}  // namespace overlays
