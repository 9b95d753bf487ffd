// The one place that chooses the platform backend: "headless", the scene-driven stand-in, or
// "desktop", the X11 desktop. CORVEL_PLATFORM names it; unset or empty, the desktop runs when DISPLAY
// is set and no scene file (CORVEL_PLATFORM_SCENE) is given, the stand-in otherwise.
#pragma once

#include <optional>
#include <string_view>

#include "CorvelMacNative/platform/api/backend_roles.h"

namespace platform {

// The backend the environment asks for, from the values of CORVEL_PLATFORM, DISPLAY and
// CORVEL_PLATFORM_SCENE (null or empty: unset). It may name no backend (an unknown
// CORVEL_PLATFORM).
std::string_view chooseBackend(const char* platform, const char* display, const char* scene);

// The roles of the backend named; nothing for a name that is none.
std::optional<BackendRoles> backendNamed(std::string_view name);

// Installs the backend the environment asks for. An unknown name, or the desktop when its X display
// cannot be reached, ends the process with status 2 after one line on standard error.
void installBackend();

}  // namespace platform
