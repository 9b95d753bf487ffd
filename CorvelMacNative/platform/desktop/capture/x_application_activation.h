// Bringing another application forward on an X11 desktop (DISPLAY): its frontmost top-level
// window becomes the active one. A window manager that supports _NET_ACTIVE_WINDOW is asked to
// activate it (raising it, showing it again when minimised, and focusing it by its own rules);
// without one the window is raised and given the input focus directly.
#pragma once

#include <cstdint>

namespace platform::desktop {

// `ignoringOtherApps` marks the request as the user's own (a pager's), which window managers let
// take the focus from the active application; otherwise it is an application's request. False,
// with nothing done, when the process has no top-level window that can be activated or no X
// server answers.
bool activateXApplication(std::int32_t pid, bool ignoringOtherApps);

}  // namespace platform::desktop
