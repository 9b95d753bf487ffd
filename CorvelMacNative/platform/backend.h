// The one place that chooses the platform backend: CORVEL_PLATFORM names it ("headless", the
// scene-driven stand-in, is the only one so far and the choice when the variable is unset).
#pragma once

#include <optional>

#include "CorvelMacNative/platform/api/backend_roles.h"

namespace platform {

// The backend that `name` (CORVEL_PLATFORM's value; null or empty when unset) names; nothing
// when it names none.
std::optional<BackendRoles> backendNamed(const char* name);

// Installs the backend CORVEL_PLATFORM names. An unknown name ends the process with status 2
// after one line on standard error.
void installBackend();

}  // namespace platform
