// X window properties this program puts on its own windows, for other parts of the desktop
// backend (capture reads the sharing type to leave windows out of its pictures).
#pragma once

#include <cstdint>

namespace platform::desktop {

// The window's sharing type as a 32-bit CARDINAL: 0 none (never captured), 1 read-only,
// 2 read-write.
inline constexpr char kSharingTypeProperty[] = "_TESSAVANE_SHARING_TYPE";
// WM_CLASS of every window of ours (both its instance and class parts).
inline constexpr char kWindowClass[] = "Tessavane";

}  // namespace platform::desktop
