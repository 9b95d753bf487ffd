/*
 * Turns blocks given in fractions of the host into background and text layers, and computes the
 * hash that tells whether the flat content changed. buildFlatLayer first derives one font size for
 * all kind 6 blocks, then walks the blocks in order, adding a gradient layer and above it a text
 * image. Text images come from BlockTextImageCache, which outlives a build, so only texts with a
 * new key are drawn. Surfaces of kind 1 are passed over here, but their drawing uses the same
 * rectangle, colour and style helpers.
 */
#include "CorvelMacNative/overlays/screen_ar_surfaces.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "CorvelMacNative/overlays/screen_ar_block_text.h"
#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/windows/layer.h"
#include "CorvelMacNative/shared/hex_color.h"

namespace overlays {

using platform::Color;
using platform::Rect;

void ContentHasher::bytes(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    state_ ^= p[i];
    state_ *= 1099511628211ull;
  }
}

// Hashes the value's bytes as they lie in memory, so results depend on the machine's byte order
// and suit comparison within a run.
void ContentHasher::add(std::int64_t value) { bytes(&value, sizeof value); }

void ContentHasher::addByte(bool value) {
  const unsigned char byte = value ? 1 : 0;
  bytes(&byte, 1);
}

void ContentHasher::addText(std::string_view text) {
  // The length goes in first, so that "ab" followed by "c" does not feed the same bytes as "a"
  // followed by "bc".
  add(static_cast<std::int64_t>(text.size()));
  bytes(text.data(), text.size());
}

// Rounds halves away from zero and makes every double convertible: NaN becomes 0, and values near
// or past the 64-bit range, infinities included, become its limits. A plain cast of those would be
// undefined.
std::int64_t roundedToInt64(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

namespace {

// A block's rectangle keys: x, y, w, h.
using Fractions = std::array<std::optional<double>, 4>;

Fractions textFractions(const ScreenArBlock& block) { return {block.x, block.y, block.w, block.h}; }
Fractions backgroundFractions(const ScreenArBlock& block) { return {block.ex, block.ey, block.ew, block.eh}; }

// Presence decides, not the value: a key given as 0 is used and does not fall back.
std::optional<double> firstOf(const std::optional<double>& a, const std::optional<double>& b) {
  return a ? a : b;
}

// A rectangle from its own keys, each missing one taken from the other rectangle's.
Rect rectFrom(const Fractions& own, const Fractions& other, double width, double height) {
  // The defaults apply only when neither rectangle has the size. In a host of 1000 x 800 they are
  // 40 x 20 points, while a given width of 0.003 yields 3 points and is raised to 4.
  const double defaultWidth = std::max(width * 0.04, 4.0);
  const double defaultHeight = std::max(height * 0.025, 4.0);
  const auto fw = firstOf(own[2], other[2]);
  const auto fh = firstOf(own[3], other[3]);
  return {width * firstOf(own[0], other[0]).value_or(0), height * firstOf(own[1], other[1]).value_or(0),
          fw ? std::max(width * *fw, 4.0) : defaultWidth, fh ? std::max(height * *fh, 4.0) : defaultHeight};
}

}  // namespace

BlockRects blockRects(const ScreenArBlock& block, double width, double height) {
  BlockRects rects;
  rects.text = rectFrom(textFractions(block), backgroundFractions(block), width, height);
  rects.background = rectFrom(backgroundFractions(block), textFractions(block), width, height);
  // Only a size that is given and nearly zero removes the background; a missing one does not. The
  // flag is needed because rects.background is at least 4 points each way even then.
  rects.hasBackground = !(block.ew && *block.ew <= 0.0005) && !(block.eh && *block.eh <= 0.0005);
  return rects;
}

Color blockColor(const std::optional<std::string>& color, const Color& fallback) {
  Color parsed = shared::parseHexColor(color, fallback);
  // Any alpha in the parsed colour or in the fallback is dropped, so the colour itself is opaque.
  parsed.alpha = 1;
  return parsed;
}

// Leaves sharedSize alone; buildFlatLayer sets it afterwards for kind 6 blocks.
BlockTextStyle blockTextStyle(const ScreenArBlock& block, double hostHeight, const Color& color) {
  BlockTextStyle style;
  style.kind = block.kind;
  style.maxLines = block.maxLines;
  style.bold = block.bold;
  style.align = block.align;
  style.fontH = block.fontH.value_or(0.024);
  style.y = block.y.value_or(0);
  style.color = color;
  style.hostHeight = hostHeight;
  return style;
}

Color averageColor(const Color& a, const Color& b) {
  return {(a.red + b.red) / 2, (a.green + b.green) / 2, (a.blue + b.blue) / 2, 1};
}

BackgroundGradient backgroundGradient(const ScreenArBlock& block, const Rect& rect) {
  const Color tl = blockColor(block.bgTl, kBackgroundFallback);
  const Color br = blockColor(block.bgBr, kBackgroundFallback);
  // A wide block blends from left to right, each end being the average of that side's two corners.
  // This needs both tr and bl; otherwise the blend runs diagonally from bgTl to bgBr. With a
  // height of 100, a width of 300 exceeds 220 and counts as wide, while 200 does not.
  if (rect.width > 2.2 * rect.height && block.tr && block.bl) {
    return {averageColor(tl, blockColor(block.bl, kBackgroundFallback)),
            averageColor(blockColor(block.tr, kBackgroundFallback), br),
            {0, 0.5},
            {1, 0.5}};
  }
  return {tl, br, {0, 0}, {1, 1}};
}

std::int64_t flatContentHash(double width, double height, double scale, double hudInset,
                             const std::vector<ScreenArSurface>& surfaces) {
  ContentHasher hash;
  hash.add(roundedToInt64(width));
  hash.add(roundedToInt64(height));
  hash.add(roundedToInt64(scale * 100));
  hash.add(roundedToInt64(hudInset));
  // Fractions are compared in steps of 0.0001, so 0.1234 is hashed as 1234. The absent value is
  // not scaled: -10000 for the background keys keeps a missing ew apart from an ew of 0, which
  // removes the background.
  const auto scaled = [](const std::optional<double>& v, double absent) {
    return v ? roundedToInt64(*v * 10000) : roundedToInt64(absent);
  };
  for (const ScreenArSurface& surface : surfaces) {
    // Matches buildFlatLayer, which skips these surfaces too; a change in them alone must not
    // cause a flat rebuild.
    if (surface.kind == 1) continue;
    hash.addByte(surface.isDoc);
    if (!surface.blocks) continue;
    hash.add(static_cast<std::int64_t>(surface.blocks->size()));
    for (const ScreenArBlock& block : *surface.blocks) {
      if (block.vi.empty()) continue;
      hash.addText(block.vi);
      hash.add(block.kind);
      hash.addByte(block.bold);
      hash.add(block.align);
      for (const auto* v : {&block.x, &block.y, &block.w, &block.h}) hash.add(scaled(*v, 0));
      for (const auto* v : {&block.ew, &block.eh}) hash.add(scaled(*v, -10000));
      for (const auto* color : {&block.bgTl, &block.tr, &block.bgBr, &block.bl, &block.fg})
        hash.addText(color->value_or(""));
      hash.add(scaled(block.fontH, 0));
      // Also the background's origin and the line limit: a show that changes only these must
      // draw again.
      for (const auto* v : {&block.ex, &block.ey}) hash.add(scaled(*v, -10000));
      hash.add(block.maxLines);
    }
  }
  return hash.value();
}

// Finds one size at which the kind 6 blocks fit, starting from a size based on the host's height.
// Each block starts from the size the previous ones needed, so the result can only shrink. Nothing
// is returned when no kind 6 block has text.
std::optional<double> sharedBlockFontSize(const std::vector<const ScreenArBlock*>& blocks, double width,
                                          double height) {
  const platform::TextEngine& engine = platform::textEngine();
  // A host 1000 points high starts at 14.8 and goes no lower than 9.8.
  const double start = std::clamp(height * 0.0148, 11.5, 21.0);
  const double minimum = std::clamp(height * 0.0098, 9.5, 14.5);
  double running = start;
  bool found = false;
  for (const ScreenArBlock* block : blocks) {
    if (block->kind != 6 || block->vi.empty()) continue;
    const auto w = firstOf(block->w, block->ew);
    const auto h = firstOf(block->h, block->eh);
    const double blockWidth = w ? std::max(width * *w, 8.0) : std::max(width * 0.04, 8.0);
    const double blockHeight = h ? height * *h : height * 0.025;
    // Room is set aside inside the block, 8 points across and 4 down, but at least 8 points stay
    // available each way.
    const double availableWidth = std::max(blockWidth - 8, 8.0);
    const double availableHeight = blockHeight >= 8 ? std::max(blockHeight - 4, 8.0) : 8;
    platform::AttributedText text;
    text.text = block->vi;
    text.font.weight = block->bold ? platform::FontWeight::bold : platform::FontWeight::regular;
    double size = running;
    // From 14.8 the sizes are about 13.6, 12.5, 11.5 and 10.6, then the minimum 9.8. The start is
    // at most about 1.51 times the minimum, so five reductions reach it and twelve passes are
    // enough. Text that still does not fit keeps the minimum.
    for (int i = 0; i < 12; ++i) {
      text.font.size = size;
      // The line height is fixed at 1.3 times the size, so it has to follow each new size before
      // measuring.
      text.paragraph.minimumLineHeight = text.paragraph.maximumLineHeight = 1.3 * size;
      if (engine.measure(text, availableWidth).height <= availableHeight * 1.02 || size <= minimum) break;
      size = std::max(size * 0.92, minimum);
    }
    running = std::min(running, size);
    found = true;
  }
  if (!found) return std::nullopt;
  return running;
}

// The list, the index into it and the byte total describe the same images and must change
// together.
void BlockTextImageCache::clear() {
  order_.clear();
  index_.clear();
  bytes_ = 0;
}

BlockTextImageCache::Image BlockTextImageCache::find(std::int64_t key) {
  const auto hit = index_.find(key);
  if (hit == index_.end()) return nullptr;
  // Moves the entry to the front as the most recently used. Splicing keeps list iterators valid,
  // so the one stored in the index needs no update.
  order_.splice(order_.begin(), order_, hit->second);
  return hit->second->second;
}

void BlockTextImageCache::insert(std::int64_t key, Image image) {
  // Null is never stored, so a null result from find can only mean a miss.
  if (!image) return;
  if (const auto old = index_.find(key); old != index_.end()) {
    // An image under the same key is replaced; its size must be subtracted while the entry still
    // exists, or the total would drift upwards.
    bytes_ -= old->second->second->pixels.size();
    order_.erase(old->second);
    index_.erase(old);
  }
  bytes_ += image->pixels.size();
  order_.emplace_front(key, std::move(image));
  index_[key] = order_.begin();
  // Drops the least recently used images from the back. The newest one stays even if it exceeds
  // the budget by itself.
  while (bytes_ > budget_ && order_.size() > 1) {
    bytes_ -= order_.back().second->pixels.size();
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

namespace {

// The pixels [first, last) of an image `pixels` long, laid over `length` points from `origin`,
// that fall inside [0, limit) points: the part of a block's image that can be seen. Nothing when
// none can.
std::optional<std::pair<std::int64_t, std::int64_t>> visiblePixels(double origin, double length,
                                                                   std::int64_t pixels, double limit) {
  const double perPoint = static_cast<double>(pixels) / length;
  // Rounding outwards keeps pixels that are only partly inside. An image of 400 pixels over 200
  // points from -50, with a limit of 1000, has 2 pixels per point and shows pixels 100 to 400.
  const double first = std::floor(std::clamp((0 - origin) * perPoint, 0.0, static_cast<double>(pixels)));
  const double last = std::ceil(std::clamp((limit - origin) * perPoint, 0.0, static_cast<double>(pixels)));
  if (!(last > first)) return std::nullopt;  // also when a number is not finite
  return std::make_pair(static_cast<std::int64_t>(first), static_cast<std::int64_t>(last));
}

// A pixel size that a bitmap can have: finite and within the bitmap limits.
std::optional<std::int64_t> pixelSize(double points, double scale) {
  const double pixels = std::max(std::ceil(points * scale), 8.0);
  // Checked before the cast, which would be undefined for NaN or a huge number.
  if (!std::isfinite(pixels) || pixels > static_cast<double>(platform::kMaxBitmapSide)) return std::nullopt;
  return static_cast<std::int64_t>(pixels);
}

}  // namespace

// Rebuilds all sublayers from nothing and returns how many text images had to be drawn rather than
// taken from the cache.
int buildFlatLayer(platform::Layer& flatLayer, BlockTextImageCache& cache, double width, double height,
                   double scale, double hudInset, const std::vector<ScreenArSurface>& surfaces) {
  flatLayer.removeAllSublayers();
  // Done before any lookup, so a single build may go past this count; within it only the byte
  // budget removes images.
  if (cache.size() >= 161) cache.clear();
  std::vector<const ScreenArBlock*> flatBlocks;
  for (const ScreenArSurface& surface : surfaces) {
    if (surface.kind == 1 || !surface.blocks) continue;
    for (const ScreenArBlock& block : *surface.blocks) flatBlocks.push_back(&block);
  }
  // Measured over all flat surfaces together, including blocks that the HUD band hides below, so
  // the size does not jump when the band appears.
  const std::optional<double> sharedSize = sharedBlockFontSize(flatBlocks, width, height);
  int rendered = 0;
  for (const ScreenArSurface& surface : surfaces) {
    if (surface.kind == 1 || !surface.blocks) continue;
    const bool isDoc = surface.isDoc;
    for (const ScreenArBlock& block : *surface.blocks) {
      const std::string& vi = block.vi;
      if (vi.empty()) continue;
      const BlockRects rects = blockRects(block, width, height);
      if (hudInset > 0.5) {
        const double top = rects.hasBackground ? std::min(rects.text.y, rects.background.y) : rects.text.y;
        // The top edge alone decides: with an inset of 40, a block from 30 to 90 is dropped whole,
        // not cut.
        if (top < hudInset) continue;  // under the player's HUD band
      }
      const int kind = block.kind;
      const bool emphasised = kind == 6 || (isDoc && kind == 2);
      if (rects.hasBackground) {
        auto background = std::make_shared<platform::GradientLayer>();
        background->geometryFlipped = true;
        background->setFrame(rects.background);
        background->cornerRadius = emphasised ? 6 : 2.5;
        background->opacity = emphasised ? 0.9 : 1.0;
        const BackgroundGradient gradient = backgroundGradient(block, rects.background);
        background->colors = {gradient.start, gradient.end};
        background->startPoint = gradient.startPoint;
        background->endPoint = gradient.endPoint;
        flatLayer.addSublayer(background);
      }
      // A background already added stays, even when the text area is too small to draw in.
      if (rects.text.width < 6 || rects.text.height < 6) continue;

      // The same string gives the colour and enters the key, so a missing fg and an explicit
      // "#FFFFFF" share one image.
      const std::string_view fg = block.fg ? std::string_view(*block.fg) : std::string_view("#FFFFFF");
      Color color = shared::parseHexColor(fg, kTextFallback);
      color.alpha = 1;
      BlockTextStyle style = blockTextStyle(block, height, color);
      if (kind == 6) style.sharedSize = sharedSize;

      // Rounded up to whole pixels: 120.3 points at scale 2 are 240.6 and become 241.
      const auto pw = pixelSize(rects.text.width, scale);
      const auto ph = pixelSize(rects.text.height, scale);
      if (!pw || !ph) continue;  // no bitmap can be made for it: the block gets no text
      // Only the part inside the host is drawn: a block far larger than the screen costs no
      // more than the screen.
      const auto columns = visiblePixels(rects.text.x, rects.text.width, *pw, width);
      const auto rows = visiblePixels(rects.text.y, rects.text.height, *ph, height);
      if (!columns || !rows) continue;  // nothing of it can be seen
      const auto [left, right] = *columns;
      const auto [top, bottom] = *rows;
      // The key holds no exact position, so a wholly visible block can move and keep its image,
      // unless style.y crosses 0.88. The visible edges belong in it because a partly hidden
      // block's image holds only that part.
      ContentHasher key;
      key.addText(vi);
      key.add(*pw);
      key.add(*ph);
      key.add(roundedToInt64(style.fontH * height * 10));
      key.add(kind == 6 && sharedSize ? roundedToInt64(*sharedSize * 100) : 0);
      key.add(kind);
      key.add(style.maxLines);
      key.addByte(style.bold);
      key.add(style.align);
      key.addByte(style.y >= 0.88);
      key.addText(fg);
      for (const std::int64_t edge : {left, right, top, bottom}) key.add(edge);

      std::shared_ptr<const platform::Bitmap> image = cache.find(key.value());
      if (!image) {
        auto bitmap = platform::makeBitmap(right - left, bottom - top);
        // Nothing is cached on failure, so the next build tries again; the block keeps its
        // background meanwhile.
        if (!bitmap) continue;
        {
          auto context = platform::GraphicsContext::forBitmap(*bitmap, scale, /*flipped=*/true);
          if (!context) continue;
          // The text is laid out in the full rectangle and shifted, so lines break the same way
          // however much of the block is cut off.
          context->translate(-static_cast<double>(left) / scale, -static_cast<double>(top) / scale);
          drawBlockText(*context, vi, style,
                        Rect{0, 0, static_cast<double>(*pw) / scale, static_cast<double>(*ph) / scale});
        }
        image = std::make_shared<const platform::Bitmap>(std::move(*bitmap));
        cache.insert(key.value(), image);
        ++rendered;
      }
      // The image's pixels lie where the whole image's would over the text rectangle.
      const auto at = [](double origin, double length, std::int64_t pixel, std::int64_t pixels) {
        // The last pixel's edge is the rectangle's own edge, free of division error. For the 400
        // pixels over 200 points from -50, pixel 100 lies at -50 + 100 * 200 / 400 = 0, the host's
        // left edge.
        return pixel == pixels ? origin + length
                               : origin + static_cast<double>(pixel) * length / static_cast<double>(pixels);
      };
      const double x0 = at(rects.text.x, rects.text.width, left, *pw);
      const double y0 = at(rects.text.y, rects.text.height, top, *ph);
      // An uncut image takes the text rectangle itself, so subtracting the edges cannot alter its
      // size slightly.
      const bool whole = left == 0 && right == *pw && top == 0 && bottom == *ph;
      const Rect frame = whole ? rects.text
                               : Rect{x0, y0, at(rects.text.x, rects.text.width, right, *pw) - x0,
                                      at(rects.text.y, rects.text.height, bottom, *ph) - y0};
      auto textLayer = std::make_shared<platform::Layer>();
      textLayer->geometryFlipped = true;
      textLayer->setFrame(frame);
      textLayer->contentsScale = scale;
      textLayer->contents = image;
      // Added after the block's background so that it lies above it; later blocks cover earlier
      // ones.
      flatLayer.addSublayer(textLayer);
    }
  }
  return rendered;
}

}  // namespace overlays
