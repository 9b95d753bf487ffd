#pragma once
// The scripts the console player evaluates in its HUD page, and the user script the page gets
// when the player shows native video.

#include <cstdint>
#include <string>

namespace player {

inline constexpr char kPlayerChannelName[] = "corvelPlayer";
inline constexpr char kPlayerPagePath[] = "/ps5-player";
inline constexpr char kNativeVideoUserScript[] =
    "window.__corvelNativeVideo = true; document.documentElement.classList.add('native-metal');";
inline constexpr char kCloseStreamPopScript[] = "if (typeof closeStreamPop === 'function') closeStreamPop();";

std::string nativeVideoStatsScript(bool live, std::int64_t width, std::int64_t height, std::int64_t fps,
                                   std::uint32_t sourceMode);
std::string nativeFullscreenScript(bool fullScreen);
std::string playerKeyScript(const std::string& action);

}  // namespace player
