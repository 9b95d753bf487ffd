// The desktop backend: the platform's roles on a real X11 desktop (X11 through GTK 3 and Xlib).
// openDesktop reaches the X display once; desktopRoles is the BackendRoles that platform/backend
// installs. Roles the desktop does not play yet are the stand-in's; each area of roles is handed to
// the desktop through one add...Roles function below, each in a file of its own.
#pragma once

#include <string>

#include "CorvelMacNative/platform/api/backend_roles.h"

typedef struct _GdkDisplay GdkDisplay;

namespace platform::desktop {

// Starts GTK on the X display DISPLAY names and makes it GTK's default. False, with one line saying
// why in `whyNot`, when it cannot be reached. Main thread, before any role is asked for.
bool openDesktop(std::string& whyNot);
// The display openDesktop opened (null before): GTK's default display.
GdkDisplay* desktopDisplay();
// Its name (":0"), for roles that open connections of their own.
const std::string& desktopDisplayName();

// Every role on the desktop.
BackendRoles desktopRoles();

// The hand-over points: each fills the roles of its area that the desktop plays so far, leaving
// the others as they come (the stand-in's).
// Windows: the window system (native windows for the model's windows).
void addDesktopWindowRoles(BackendRoles& roles);
// Capture: window server, screen capture, capture devices, permissions, running applications.
void addDesktopCaptureRoles(BackendRoles& roles);
// Pages and the system's services: web engine, dialogs, workspace, pasteboard.
void addDesktopWebRoles(BackendRoles& roles);
// Media: GPU, display links, audio players.
void addDesktopMediaRoles(BackendRoles& roles);

}  // namespace platform::desktop
