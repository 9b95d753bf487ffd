// Scripts the daemon evaluates in the Studio page. Each first checks that the page defines the
// function, so a page without it is left untouched.
#pragma once

#include <string>

namespace studio {

// Pauses (true) or resumes the page's animations.
std::string studioAnimationPauseScript(bool paused);

// Opens the page's region calibrator.
inline constexpr char kOpenRoiCalibratorScript[] =
    "if (typeof openRoiCalibratorModal === 'function') openRoiCalibratorModal();";

}  // namespace studio
