#include "CorvelMacNative/platform/standin/screen_renderer.h"

#include <cairo.h>

#include <vector>

#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/layer_renderer.h"
#include "CorvelMacNative/platform/api/windows/window.h"

namespace platform {

std::optional<Bitmap> renderScreen(const Application& application, const Display& screen, double scale,
                                   const Color& desktop) {
  auto bitmap = blankBitmap(size(screen.frame), scale);
  if (!bitmap) return std::nullopt;
  auto context = GraphicsContext::forBitmap(*bitmap, scale, true);
  if (!context) return std::nullopt;
  context->setFillColor(desktop);
  context->fillAll();
  const std::vector<Window*> ordered = application.orderedWindows();
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
    const Window& window = **it;
    if (!window.isVisible() || window.isMiniaturized() || !intersection(window.frame(), screen.frame))
      continue;
    const Rect frame = window.frame();
    context->save();
    // Screen coordinates grow upward; the bitmap grows downward from the screen's top.
    context->translate(frame.x - screen.frame.x, maxY(screen.frame) - maxY(frame));
    // Each window draws into its own buffer, which is then laid over what lies beneath: a
    // window that clears part of itself shows the windows and desktop behind it there.
    cairo_push_group(context->cairo());
    drawWindow(*context, window);
    cairo_pop_group_to_source(context->cairo());
    cairo_paint(context->cairo());
    context->restore();
  }
  context.reset();
  return bitmap;
}

}  // namespace platform
