/*
 * Builds the one-line JavaScript calls that carry video statistics, fullscreen changes and player
 * keys into the HUD page; each script tests for its page function first, so it does nothing where
 * that function is undefined.
 */
#include "CorvelMacNative/daemon/player/player_page_scripts.h"

namespace player {

std::string nativeVideoStatsScript(bool live, std::int64_t width, std::int64_t height, std::int64_t fps,
                                   std::uint32_t sourceMode) {
  return "if (window.__onNativeVideoStats) window.__onNativeVideoStats(" +
         std::string(live ? "true" : "false") + ", " + std::to_string(width) + ", " + std::to_string(height) +
         ", " + std::to_string(fps) + ", " + std::to_string(sourceMode) + ");";
}

std::string nativeFullscreenScript(bool fullScreen) {
  return "if (window.__onNativeFullscreen) window.__onNativeFullscreen(" +
         std::string(fullScreen ? "true" : "false") + ");";
}

std::string playerKeyScript(const std::string& action) {
  // The action is placed between the single quotes unescaped, so it must hold no quote, backslash
  // or line break.
  return "if (typeof window.__handlePlayerKey === 'function') window.__handlePlayerKey('" + action + "');";
}

}  // namespace player
