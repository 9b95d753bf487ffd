// The general pasteboard on the desktop: the X CLIPBOARD selection through GTK. What we put there
// other clients read while the program runs; reading takes whatever client owns it. The change
// count goes up with each of our changes and each time another client takes the selection. Main
// thread only (GTK's).
#pragma once

#include "CorvelMacNative/platform/api/system/pasteboard.h"

namespace platform::desktop {

// The desktop backend's pasteboard role.
Pasteboard& clipboardPasteboard();

}  // namespace platform::desktop
