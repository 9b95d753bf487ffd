// The desktop's web engine, dialogs, workspace, pasteboard: the stand-in's until the desktop plays them.
#include "CorvelMacNative/platform/desktop/desktop_backend.h"

namespace platform::desktop {

void addDesktopWebRoles(BackendRoles&) {}

}  // namespace platform::desktop
