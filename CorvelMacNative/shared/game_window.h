// Whether a window belongs to a game, a game streaming client or an emulator.
#pragma once

#include <string_view>

namespace shared {

// True when the owner name and the title, joined by one space and lower-cased, contain one of
// the known keywords ("remote play", "steam", "dolphin", ...).
bool isGameWindow(std::string_view ownerName, std::string_view title);

}  // namespace shared
