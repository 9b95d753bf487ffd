// Renders what the program shows into bitmaps: a layer tree, a window (title bar, background
// and content) or a window's content alone, as a backend paints each of its windows.
// Layers are drawn as they are seen now (presentation opacity, position and transform); a
// layer under a perspective transform is drawn flat and warped onto its quadrilateral. Layer
// shadows fall in screen terms (a negative y offset is downward); window shadows are not drawn.
#pragma once

#include <optional>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/drawing/geometry.h"

namespace platform {

class GraphicsContext;
class Layer;
class Window;

// Draws a layer and its sublayers into a flipped context whose origin is the layer's top-left.
void drawLayerTree(GraphicsContext& context, const Layer& layer);

// The layer's bounds at `scale` pixels per point, transparent where nothing is drawn.
std::optional<Bitmap> renderLayer(const Layer& layer, double scale = 1);
// The window's frame: background, title bar with the title, content view.
std::optional<Bitmap> renderWindow(const Window& window, double scale = 1);
// The window's content rectangle: background and content view, without the title bar, which
// a window manager draws for a window it frames.
std::optional<Bitmap> renderWindowContent(const Window& window, double scale = 1);

// The window's content in two pictures around one of its layers (a picture another thread feeds):
// `rest` is the content with that layer's subtree left out, `above` holds only what is painted
// after it (transparent elsewhere), and `at` is where the layer lands, in bitmap pixels. Nothing
// when the layer is not drawn (hidden, not in the window) or the content is empty.
struct SplitContent {
  Bitmap rest;
  Bitmap above;
  Rect at;
};
std::optional<SplitContent> renderWindowContentAround(const Window& window, const Layer& split,
                                                      double scale = 1);

// Draws the window's frame (as renderWindow) into a flipped context at the frame's top-left.
void drawWindow(GraphicsContext& context, const Window& window);
// A transparent bitmap of `size` points at `scale` pixels per point; nothing when it is empty or
// too large.
std::optional<Bitmap> blankBitmap(Size size, double scale);

}  // namespace platform
