// The screen AR phone layer: the blocks of the first phone surface ("kind" 1) drawn on a canvas
// of their own, rendered once into an image and warped by a projective transform onto a
// quadrilateral of the host rectangle, so that a screen the game shows in perspective is covered.
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "CorvelMacNative/overlays/overlay_content.h"
#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/windows/transform3d.h"

namespace platform {
class GraphicsContext;
class Layer;
}  // namespace platform

namespace overlays {

// The phone image and the hash it was drawn for.
struct PhoneImageCache {
  std::int64_t hash = 0;
  std::shared_ptr<const platform::Bitmap> image;
};

// Fills one block's background: its gradient clipped to a rectangle with rounded corners.
void drawBlockBackground(platform::GraphicsContext& context, const ScreenArBlock& block,
                         const platform::Rect& rect);

// The canvas's pixel size for cw' x ch' points: twice the size, within 64..1600 x 64..2000.
platform::Size phoneImagePixels(double canvasWidth, double canvasHeight);
std::optional<platform::Bitmap> renderPhoneImage(const std::vector<ScreenArBlock>& blocks, double canvasWidth,
                                                 double canvasHeight);

// The transform that maps the canvas corners (0, 0), (cw, 0), (cw, ch), (0, ch) onto p[0..3];
// nothing when the corners are degenerate.
std::optional<platform::Transform3D> quadTransform(const std::array<platform::Point, 4>& p,
                                                   double canvasWidth, double canvasHeight);

// Brings the phone layer up to date with the surfaces over a host of width x height points;
// returns whether the image was rendered anew.
bool updatePhoneLayer(platform::Layer& phoneLayer, PhoneImageCache& cache, double width, double height,
                      const std::vector<ScreenArSurface>& surfaces);

}  // namespace overlays
