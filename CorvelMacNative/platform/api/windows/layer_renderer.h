// Renders what the program shows into bitmaps: a layer tree, a window (title bar, background
// and content), or a whole screen with every visible window of the application in its order.
// Layers are drawn as they are seen now (presentation opacity, position and transform); a
// layer under a perspective transform is drawn flat and warped onto its quadrilateral. Layer
// shadows fall in screen terms (a negative y offset is downward); window shadows are not drawn.
#pragma once

#include <optional>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/drawing/color.h"
#include "CorvelMacNative/platform/api/system/machine.h"

namespace platform {

class Application;
class GraphicsContext;
class Layer;
class Window;

// Draws a layer and its sublayers into a flipped context whose origin is the layer's top-left.
void drawLayerTree(GraphicsContext& context, const Layer& layer);

// The layer's bounds at `scale` pixels per point, transparent where nothing is drawn.
std::optional<Bitmap> renderLayer(const Layer& layer, double scale = 1);
// The window's frame: background, title bar with the title, content view.
std::optional<Bitmap> renderWindow(const Window& window, double scale = 1);
// The screen's frame filled with `desktop`, then the visible, not miniaturised windows that
// overlap it, back to front.
std::optional<Bitmap> renderScreen(const Application& application, const Display& screen, double scale = 1,
                                   const Color& desktop = Color{0.16, 0.17, 0.2, 1});

}  // namespace platform
