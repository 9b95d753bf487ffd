// The desktop's GPU, display links, audio players: the stand-in's until the desktop plays them.
#include "CorvelMacNative/platform/desktop/desktop_backend.h"

namespace platform::desktop {

void addDesktopMediaRoles(BackendRoles&) {}

}  // namespace platform::desktop
