// The desktop's window system: a native X11 window for each of the model's windows.
#include "CorvelMacNative/platform/desktop/desktop_backend.h"
#include "CorvelMacNative/platform/desktop/desktop_window_system.h"

namespace platform::desktop {

namespace {

// One for the process, on the display the backend opened; it lives as long as the process, since
// windows may still be alive when the process ends.
WindowSystem& windowSystem() {
  static DesktopWindowSystem* const system = new DesktopWindowSystem(desktopDisplay());
  return *system;
}

}  // namespace

void addDesktopWindowRoles(BackendRoles& roles) { roles.windowSystem = &windowSystem; }

}  // namespace platform::desktop
