#include "CorvelMacNative/platform/backend.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "CorvelMacNative/platform/api/controllers/sdl/sdl_game_controllers.h"
#include "CorvelMacNative/platform/desktop/desktop_backend.h"
#include "CorvelMacNative/platform/standin/standin_roles.h"

namespace platform {

namespace {

bool isSet(const char* value) { return value != nullptr && *value != '\0'; }

[[noreturn]] void endProcess(const std::string& what) {
  const std::string line = "CorvelMacNative: " + what + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(2);
}

}  // namespace

std::string_view chooseBackend(const char* platform, const char* display, const char* scene) {
  if (isSet(platform)) return platform;
  return isSet(display) && !isSet(scene) ? "desktop" : "headless";
}

std::optional<BackendRoles> backendNamed(std::string_view name) {
  // Controllers come from SDL unless the scene plays them; SDL starts only when used.
  if (name == "headless") return standInRoles(&makeSdlGameControllers);
  if (name == "desktop") return desktop::desktopRoles();
  return std::nullopt;
}

void installBackend() {
  const char* platformName = std::getenv("CORVEL_PLATFORM");
  const std::string_view name =
      chooseBackend(platformName, std::getenv("DISPLAY"), std::getenv("CORVEL_PLATFORM_SCENE"));
  const std::optional<BackendRoles> roles = backendNamed(name);
  if (!roles) {
    endProcess("CORVEL_PLATFORM=" + std::string(name) + " names no platform (known: headless, desktop)");
  }
  if (name == "desktop") {
    // Never a silent fall back to the stand-in: a user who asked for the desktop (or has a DISPLAY)
    // sees why it cannot run.
    std::string whyNot;
    if (!desktop::openDesktop(whyNot)) endProcess(whyNot);
  }
  installBackendRoles(*roles);
}

}  // namespace platform
