/*
 * Moves the window with the mouse: mouseDown stores the grab point, and each mouseDragged
 * subtracts it from the mouse's screen position.
 */
#include "CorvelMacNative/overlays/draggable_overlay_view.h"

#include "CorvelMacNative/platform/api/windows/window.h"

namespace overlays {
namespace {

constexpr std::uint16_t kEscapeKey = 53;
constexpr std::uint16_t kReturnKey = 36;

}  // namespace

bool DraggableOverlayView::mouseDown(const platform::Event& event) {
  dragOffset = event.locationInWindow;
  return true;
}

bool DraggableOverlayView::mouseDragged(const platform::Event& event) {
  // Outside a window the drag is still consumed, but onMoved hears nothing.
  platform::Window* host = window();
  if (host == nullptr) return true;
  // The point of the window under the mouse stays under it.
  const platform::Point origin{event.locationInScreen.x - dragOffset.x,
                               event.locationInScreen.y - dragOffset.y};
  // Grabbed at (30, 10) with the mouse now at (530, 410), the window's origin becomes (500, 400).
  host->setFrameOrigin(origin);
  if (onMoved) onMoved(origin);
  return true;
}

bool DraggableOverlayView::keyDown(const platform::Event& event) {
  if ((event.keyCode == kEscapeKey || event.keyCode == kReturnKey) && onEscapePressed) onEscapePressed();
  return true;
}

}  // namespace overlays
