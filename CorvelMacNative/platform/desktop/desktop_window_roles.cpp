// The desktop's window system (native windows for the model's windows): the stand-in's until the desktop
// plays them.
#include "CorvelMacNative/platform/desktop/desktop_backend.h"

namespace platform::desktop {

void addDesktopWindowRoles(BackendRoles&) {}

}  // namespace platform::desktop
