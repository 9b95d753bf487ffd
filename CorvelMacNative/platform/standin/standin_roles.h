// The headless stand-in as a backend: every role played from the scene file (see scene.h).
#pragma once

#include <memory>

#include "CorvelMacNative/platform/api/backend_roles.h"

namespace platform {

class GameControllers;

// The stand-in's roles. Game controllers come from the scene's "gamepads" when it has them, else
// from `systemControllers` when given (made on first use), else there are none.
BackendRoles standInRoles(std::unique_ptr<GameControllers> (*systemControllers)() = nullptr);

}  // namespace platform
