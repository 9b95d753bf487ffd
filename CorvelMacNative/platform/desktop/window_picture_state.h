// What decides a window's picture, in a form cheap to compare: the window system paints a window
// again only when this changed, something asked to be drawn again, or an animation runs.
// Layer properties are read as they are set; a view's own drawing is redrawn when it asks to be
// (setNeedsDisplay, as on the platform) or its size changes. A layer fed from another thread
// (displayedContents) is looked at whenever main-queue work ran.
#pragma once

#include <cstdint>

#include "CorvelMacNative/platform/api/runloop/clock.h"

namespace platform {
class Window;
}

namespace platform::desktop {

struct WindowPictureState {
  std::uint64_t fingerprint = 0;  // of every drawn property of the window and its layers
  bool needsDisplay = false;      // a layer asked to be drawn again
  bool animating = false;         // an animation runs at `now`
};

// With `liveGpuLayers` the pictures of GPU layers are left out: the window shows them as they are
// presented (window_video_area.h).
WindowPictureState readPictureState(const Window& window, MonotonicTime now, bool liveGpuLayers = false);

}  // namespace platform::desktop
