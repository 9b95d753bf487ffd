/*
 * Builds the pause script by splicing the literal true or false into a guarded call, holding no
 * state.
 */
#include "CorvelMacNative/daemon/studio/studio_page_functions.h"

namespace studio {

std::string studioAnimationPauseScript(bool paused) {
  return std::string(
             "if (typeof window.__setStudioAnimationsPaused === 'function') "
             "window.__setStudioAnimationsPaused(") +
         (paused ? "true" : "false") + ");";
}

}  // namespace studio
