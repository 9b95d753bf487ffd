// The content view of an overlay panel that the user may move by hand: dragging anywhere on it
// moves its window, Esc or Return calls its owner. It draws nothing itself.
#pragma once

#include <functional>

#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/windows/view.h"

namespace overlays {

class DraggableOverlayView final : public platform::View {
 public:
  explicit DraggableOverlayView(const platform::Rect& frame = {}) : View(frame) {}

  // The window's new origin after each drag step.
  std::function<void(platform::Point)> onMoved;
  // A key-down of Esc or Return.
  std::function<void()> onEscapePressed;
  // Where the last mouse-down hit, in the window's coordinates.
  platform::Point dragOffset;

  bool acceptsFirstResponder() const override { return true; }
  bool mouseDown(const platform::Event& event) override;
  bool mouseDragged(const platform::Event& event) override;
  // Every key is taken: Esc and Return call onEscapePressed, the others do nothing.
  bool keyDown(const platform::Event& event) override;
};

}  // namespace overlays
