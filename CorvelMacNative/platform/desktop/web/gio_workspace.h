// Opening addresses and files on the desktop through GIO: an address goes to the default handler
// of its scheme (the user's browser for http and https); a path is made into a GFile as a
// file-system path (never read as an address, never handed to a shell) and opened with the
// default application of its content type. Either answers false when nothing could be launched.
#pragma once

#include "CorvelMacNative/platform/api/system/workspace.h"

namespace platform::desktop {

// The desktop backend's workspace role.
WorkspaceLauncher& gioWorkspaceLauncher();

}  // namespace platform::desktop
