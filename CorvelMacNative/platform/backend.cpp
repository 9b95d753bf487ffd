#include "CorvelMacNative/platform/backend.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "CorvelMacNative/platform/api/controllers/sdl/sdl_game_controllers.h"
#include "CorvelMacNative/platform/standin/standin_roles.h"

namespace platform {

std::optional<BackendRoles> backendNamed(const char* name) {
  // Controllers come from SDL unless the scene plays them; SDL starts only when used.
  if (name == nullptr || *name == '\0' || std::string_view(name) == "headless")
    return standInRoles(&makeSdlGameControllers);
  return std::nullopt;
}

void installBackend() {
  const char* name = std::getenv("CORVEL_PLATFORM");
  const std::optional<BackendRoles> roles = backendNamed(name);
  if (!roles) {
    const std::string line =
        std::string("CorvelMacNative: CORVEL_PLATFORM=") + name + " names no platform (known: headless)\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(2);
  }
  installBackendRoles(*roles);
}

}  // namespace platform
