/*
 * Joins a typeof-guarded call with the literal true or false, so resuming yields a call passing
 * false.
 */
#include "CorvelMacNative/daemon/studio_page_functions.h"

namespace shell {

std::string studioAnimationPauseScript(bool paused) {
  return std::string(
             "if (typeof window.__setStudioAnimationsPaused === 'function') "
             "window.__setStudioAnimationsPaused(") +
         (paused ? "true" : "false") + ");";
}

}  // namespace shell
