// The machine the program believes it runs on: screens, permissions and the operating-system
// version, read from the JSON file named by CORVEL_PLATFORM_SCENE. Without that variable the
// scene is one 1920x1080 display, every permission granted and system version 14.0.0.
//
// File form (every key optional; unknown keys are kept for the roles that read them):
//   {
//     "osVersion": "14.2.1",                      // or {"major": 14, "minor": 2, "patch": 1}
//     "displays": [{"id": 1, "name": "Built-in",  // id defaults to position + 1
//                   "frame": {"x": 0, "y": 0, "width": 1920, "height": 1080},
//                   "visibleFrame": {...},          // defaults to frame
//                   "scale": 2}],                   // backing scale factor, defaults to 1
//     "permissions": {"screenRecording": true, "accessibility": true}
//   }
// Frames are in screen points, origin at the bottom left of the primary (first) display.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/system/machine.h"

namespace platform {

struct Scene {
  std::vector<Display> displays;
  PermissionSettings permissions;
  OsVersion osVersion;
  // The whole file as read (an empty object for the default scene), so that each role can
  // read its own section ("windows", "cameras", ...).
  nlohmann::json document = nlohmann::json::object();
};

Scene defaultScene();

struct SceneResult {
  std::optional<Scene> scene;
  std::string error;  // what is wrong and where, when scene is empty
};

SceneResult parseScene(std::string_view jsonText);
SceneResult loadSceneFile(const std::string& path);

// Typed reading of scene sections, for every role that reads its own. An absent key or JSON null
// gives the fallback; a value of another type throws SceneError naming "<path>.<key>".
struct SceneError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The value under `key` of an object, or null when absent, JSON null or not an object.
const nlohmann::json* sceneMember(const nlohmann::json& object, const char* key);
double sceneNumber(const nlohmann::json& object, const char* key, double fallback, const std::string& path);
// A number with an integral value from min to max.
std::int64_t sceneWholeNumber(const nlohmann::json& object, const char* key, std::int64_t fallback,
                              std::int64_t min, std::int64_t max, const std::string& path);
bool sceneBool(const nlohmann::json& object, const char* key, bool fallback, const std::string& path);
std::string sceneText(const nlohmann::json& object, const char* key, const std::string& fallback,
                      const std::string& path);
// {"x", "y", "width", "height"}; width and height must not be negative.
Rect sceneRect(const nlohmann::json& object, const char* key, const Rect& fallback, const std::string& path);

// The process's scene: loaded from CORVEL_PLATFORM_SCENE on first use. A file that cannot be
// read or parsed ends the process with status 2 after one line on standard error.
const Scene& activeScene();

}  // namespace platform
