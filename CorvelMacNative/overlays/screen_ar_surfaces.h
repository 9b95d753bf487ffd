// Screen AR surfaces and blocks as the host sends them with "show_screen_ar": a block's
// rectangles and colours, the content hashes that decide what must be drawn again, the one font
// size all kind-6 blocks share, and the flat layer (a gradient background and a cached text image
// per block). Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CorvelMacNative/overlays/overlay_content.h"
#include "CorvelMacNative/overlays/screen_ar_block_text.h"
#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/drawing/color.h"
#include "CorvelMacNative/platform/api/drawing/geometry.h"

namespace platform {
class Layer;
}

namespace overlays {

// 64-bit FNV-1a over typed values; every text carries its length, so neighbouring texts cannot
// trade characters.
class ContentHasher {
 public:
  void add(std::int64_t value);
  void addByte(bool value);
  void addText(std::string_view text);
  std::int64_t value() const { return static_cast<std::int64_t>(state_); }

 private:
  void bytes(const void* data, std::size_t size);
  std::uint64_t state_ = 14695981039346656037ull;
};

// A number as an integer: rounded half away from zero, saturated, NaN as 0.
std::int64_t roundedToInt64(double value);

struct BlockRects {
  platform::Rect text;
  platform::Rect background;
  bool hasBackground = true;  // "ew" or "eh" present and not above 0.0005 removes it
};
// The rectangles of a block over a host (or canvas) of width x height points, y downward.
BlockRects blockRects(const ScreenArBlock& block, double width, double height);

inline constexpr platform::Color kBackgroundFallback{0.08, 0.08, 0.092, 1};
inline constexpr platform::Color kTextFallback{0.98, 0.98, 1.0, 1};
// A block's colour with a fallback, alpha 1.
platform::Color blockColor(const std::optional<std::string>& color, const platform::Color& fallback);
// A block's text style ("fontH" 0.024 and its own "y" 0 when absent), for a host (or canvas)
// `hostHeight` points high.
BlockTextStyle blockTextStyle(const ScreenArBlock& block, double hostHeight, const platform::Color& color);
platform::Color averageColor(const platform::Color& a, const platform::Color& b);

// A block's background gradient: colours and end points in unit coordinates of its rectangle
// (0, 0 at the top-left).
struct BackgroundGradient {
  platform::Color start;
  platform::Color end;
  platform::Point startPoint;
  platform::Point endPoint;
};
BackgroundGradient backgroundGradient(const ScreenArBlock& block, const platform::Rect& rect);

// Rendered block text images by their key. Besides the whole clears its users make at their
// count limits, it keeps the bytes of its images within a budget by dropping the least recently
// used ones (an image still on screen lives on in its layer).
class BlockTextImageCache {
 public:
  using Image = std::shared_ptr<const platform::Bitmap>;
  static constexpr std::size_t kDefaultByteBudget = std::size_t(128) << 20;

  explicit BlockTextImageCache(std::size_t byteBudget = kDefaultByteBudget) : budget_(byteBudget) {}

  std::size_t size() const { return index_.size(); }
  std::size_t bytes() const { return bytes_; }
  void clear();
  // The image under `key`, now the most recently used; null when there is none.
  Image find(std::int64_t key);
  // Adds an image as the most recently used, then drops the least recently used others while
  // the bytes are over the budget.
  void insert(std::int64_t key, Image image);

 private:
  using Entry = std::pair<std::int64_t, Image>;
  std::size_t budget_;
  std::size_t bytes_ = 0;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::int64_t, std::list<Entry>::iterator> index_;
};

std::int64_t flatContentHash(double width, double height, double scale, double hudInset,
                             const std::vector<ScreenArSurface>& surfaces);
std::optional<double> sharedBlockFontSize(const std::vector<const ScreenArBlock*>& blocks, double width,
                                          double height);

// Rebuilds the flat layer; a block's text image covers only the part of the block inside the
// host (width x height), which alone can be seen. Returns how many block text images were rendered (not from
// the cache).
int buildFlatLayer(platform::Layer& flatLayer, BlockTextImageCache& cache, double width, double height,
                   double scale, double hudInset, const std::vector<ScreenArSurface>& surfaces);

}  // namespace overlays
