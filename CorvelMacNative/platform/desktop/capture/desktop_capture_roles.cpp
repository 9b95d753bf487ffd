// The desktop's capture roles (window server, screen capture, capture devices, permissions, running
// applications): the stand-in's until the desktop plays them.
#include "CorvelMacNative/platform/desktop/desktop_backend.h"

namespace platform::desktop {

void addDesktopCaptureRoles(BackendRoles&) {}

}  // namespace platform::desktop
