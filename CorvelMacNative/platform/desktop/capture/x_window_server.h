// The window server's list on an X11 desktop (DISPLAY): the top-level windows front to back with
// their number (the X window id), owning process and its name, title, layer, bounds (frame
// extents included, top-left origin), whether they are shown, and their sharing state. Every
// window of this program is listed once, as any other.
#pragma once

#include "CorvelMacNative/platform/api/windows/window_server.h"

namespace platform::desktop {

class XWindowServer final : public WindowServer {
 public:
  // Nothing when no X server answers.
  std::optional<std::vector<WindowInfo>> copyWindowInfo(WindowListOption option, bool excludeDesktopElements,
                                                        std::uint32_t window = 0) override;
};

}  // namespace platform::desktop
