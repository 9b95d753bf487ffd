// A view that stands for the system's blurred backdrop: its material, blending, state and
// appearance are recorded, and it is drawn as its layer's background colour.
#pragma once

#include <string>

#include "CorvelMacNative/platform/api/windows/view.h"

namespace platform {

// The platform's raw values, so that settings read as the platform names them.
enum class VisualEffectMaterial {
  titlebar = 3,
  selection = 4,
  menu = 5,
  popover = 6,
  sidebar = 7,
  hudWindow = 13
};
enum class VisualEffectBlendingMode { behindWindow = 0, withinWindow = 1 };
enum class VisualEffectState { followsWindowActiveState = 0, active = 1, inactive = 2 };

class VisualEffectView : public View {
 public:
  explicit VisualEffectView(const Rect& frame = {}) : View(frame) {}

  VisualEffectMaterial material = VisualEffectMaterial::sidebar;
  VisualEffectBlendingMode blendingMode = VisualEffectBlendingMode::behindWindow;
  VisualEffectState state = VisualEffectState::followsWindowActiveState;
  std::string appearance;  // empty: the application's; "darkAqua", "aqua"
};

}  // namespace platform
