/*
 * Turns a JSON text into a Scene and holds the one scene the process runs with. The typed readers
 * (number, text, flag, rectangle) all look members up through sceneMember, fall back when there is
 * none and throw SceneError, naming the path, when the type is wrong. parseScene catches those
 * errors and returns them as text, so one bad value rejects the whole scene. activeScene loads the
 * scene on first use and ends the process if that fails.
 */
#include "CorvelMacNative/platform/standin/scene.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace platform {

// An explicit null counts as absent, and so does any key looked up in something that isn't an
// object; callers then use their fallback. The pointer leads into the given document and is valid
// only while that stays in place.
const nlohmann::json* sceneMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

namespace {

[[noreturn]] void mismatch(const std::string& path, const char* key, const char* expected) {
  throw SceneError(path + "." + key + ": expected " + expected);
}

// Accepts a text or an object. "14.2" gives 14, 2, 0. An object without "major" keeps the default
// major version, but a missing "minor" or "patch" becomes 0 rather than the default's value.
OsVersion parseOsVersion(const nlohmann::json& root) {
  OsVersion version;
  const nlohmann::json* value = sceneMember(root, "osVersion");
  if (value == nullptr) return version;
  if (value->is_object()) {
    const auto part = [&](const char* key, int fallback) {
      const double number = sceneNumber(*value, key, fallback, "osVersion");
      if (number < 0 || number > 1000 || number != std::floor(number)) {
        throw SceneError(std::string("osVersion.") + key + ": expected a whole number from 0 to 1000");
      }
      return static_cast<int>(number);
    };
    version.major = part("major", version.major);
    version.minor = part("minor", 0);
    version.patch = part("patch", 0);
    return version;
  }
  if (!value->is_string()) throw SceneError("osVersion: expected a text such as \"14.2\" or an object");
  int parts[3] = {0, 0, 0};
  int count = 0;
  std::istringstream in(value->get<std::string>());
  std::string piece;
  while (std::getline(in, piece, '.')) {
    // At most three pieces of one to four digits each, which keeps std::stoi within range: 9999 is
    // the largest it can see. "14..2" fails on its empty piece.
    if (count == 3 || piece.empty() || piece.size() > 4 ||
        piece.find_first_not_of("0123456789") != std::string::npos) {
      throw SceneError("osVersion: expected a text such as \"14.2\"");
    }
    parts[count++] = std::stoi(piece);
  }
  if (count == 0) throw SceneError("osVersion: expected a text such as \"14.2\"");
  return OsVersion{parts[0], parts[1], parts[2]};
}

std::vector<Display> parseDisplays(const nlohmann::json& root) {
  const nlohmann::json* list = sceneMember(root, "displays");
  // Only a missing or null list brings in the default display; an empty list gives a scene with no
  // displays.
  if (list == nullptr) return defaultScene().displays;
  if (!list->is_array()) throw SceneError("displays: expected a list");
  std::vector<Display> displays;
  for (std::size_t index = 0; index < list->size(); ++index) {
    const nlohmann::json& entry = (*list)[index];
    const std::string path = "displays[" + std::to_string(index) + "]";
    if (!entry.is_object()) throw SceneError(path + ": expected an object");
    Display display;
    // Ids default to the position counted from 1, so the first entry gets 1, matching its default
    // name "Display 1".
    const double id = sceneNumber(entry, "id", static_cast<double>(index + 1), path);
    if (id < 0 || id > std::numeric_limits<std::uint32_t>::max() || id != std::floor(id)) {
      throw SceneError(path + ".id: expected an unsigned 32-bit whole number");
    }
    display.id = static_cast<std::uint32_t>(id);
    display.name = sceneText(entry, "name", "Display " + std::to_string(index + 1), path);
    // Checked separately because sceneRect would quietly return its fallback for a missing frame,
    // and the error would then complain about the size.
    if (sceneMember(entry, "frame") == nullptr) throw SceneError(path + ".frame: missing");
    display.frame = sceneRect(entry, "frame", Rect{}, path);
    if (display.frame.width <= 0 || display.frame.height <= 0) {
      throw SceneError(path + ".frame: width and height must be positive");
    }
    display.visibleFrame = sceneRect(entry, "visibleFrame", display.frame, path);
    display.scale = sceneNumber(entry, "scale", 1, path);
    if (!(display.scale > 0)) throw SceneError(path + ".scale: must be positive");
    displays.push_back(std::move(display));
  }
  return displays;
}

}  // namespace

std::int64_t sceneWholeNumber(const nlohmann::json& object, const char* key, std::int64_t fallback,
                              std::int64_t min, std::int64_t max, const std::string& path) {
  const double value = sceneNumber(object, key, static_cast<double>(fallback), path);
  // Checked as a double before the cast, which would be undefined for values out of range. The
  // fallback passes through the same test, so it must lie between min and max too.
  if (value != std::floor(value) || value < static_cast<double>(min) || value > static_cast<double>(max)) {
    throw SceneError(path + "." + key + ": expected a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max));
  }
  return static_cast<std::int64_t>(value);
}

double sceneNumber(const nlohmann::json& object, const char* key, double fallback, const std::string& path) {
  const nlohmann::json* value = sceneMember(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_number()) mismatch(path, key, "a number");
  return value->get<double>();
}

bool sceneBool(const nlohmann::json& object, const char* key, bool fallback, const std::string& path) {
  const nlohmann::json* value = sceneMember(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_boolean()) mismatch(path, key, "true or false");
  return value->get<bool>();
}

std::string sceneText(const nlohmann::json& object, const char* key, const std::string& fallback,
                      const std::string& path) {
  const nlohmann::json* value = sceneMember(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_string()) mismatch(path, key, "a text");
  return value->get<std::string>();
}

Rect sceneRect(const nlohmann::json& object, const char* key, const Rect& fallback, const std::string& path) {
  const nlohmann::json* value = sceneMember(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_object()) mismatch(path, key, "an object with x, y, width and height");
  const std::string inner = path + "." + key;
  // Members left out become 0: {"width": 100} gives a rectangle at 0, 0 that is 100 wide and 0
  // high. Zero sizes pass here; parseDisplays is stricter for frames.
  Rect rect{sceneNumber(*value, "x", 0, inner), sceneNumber(*value, "y", 0, inner),
            sceneNumber(*value, "width", 0, inner), sceneNumber(*value, "height", 0, inner)};
  if (rect.width < 0 || rect.height < 0) throw SceneError(inner + ": width and height must not be negative");
  return rect;
}

Scene defaultScene() {
  Scene scene;
  const Rect frame{0, 0, 1920, 1080};
  scene.displays.push_back(Display{1, "Display 1", frame, frame, 1});
  return scene;
}

SceneResult parseScene(std::string_view jsonText) {
  // With exceptions turned off, bad JSON comes back as a discarded value instead of a throw.
  nlohmann::json root = nlohmann::json::parse(jsonText, nullptr, false);
  if (root.is_discarded()) return {std::nullopt, "not valid JSON"};
  if (!root.is_object()) return {std::nullopt, "expected a JSON object at the top"};
  try {
    Scene scene;
    scene.displays = parseDisplays(root);
    scene.osVersion = parseOsVersion(root);
    if (const nlohmann::json* permissions = sceneMember(root, "permissions")) {
      if (!permissions->is_object()) throw SceneError("permissions: expected an object");
      // Inside the object a missing permission counts as granted; without the object the Scene's
      // own defaults stay.
      scene.permissions.screenRecording = sceneBool(*permissions, "screenRecording", true, "permissions");
      scene.permissions.accessibility = sceneBool(*permissions, "accessibility", true, "permissions");
    }
    scene.document = std::move(root);
    return {std::move(scene), {}};
  } catch (const SceneError& error) {
    return {std::nullopt, error.what()};
  }
}

SceneResult loadSceneFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {std::nullopt, std::string("cannot open: ") + std::strerror(errno)};
  std::ostringstream text;
  text << file.rdbuf();
  // An empty file isn't a read error; it goes on to parseScene, which reports it as invalid JSON.
  if (file.bad()) return {std::nullopt, "cannot read"};
  return parseScene(text.str());
}

const Scene& activeScene() {
  // Runs once, even when several threads ask first, so changing the environment variable later has
  // no effect. An unset or empty variable selects the default scene.
  static const Scene scene = [] {
    const char* path = std::getenv("CORVEL_PLATFORM_SCENE");
    if (path == nullptr || *path == '\0') return defaultScene();
    SceneResult result = loadSceneFile(path);
    if (!result.scene) {
      const std::string line =
          std::string("CorvelMacNative: scene file ") + path + ": " + result.error + "\n";
      [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
      // _Exit skips destructors, exit handlers and the flushing of stdio buffers, which is why the
      // message goes out through write directly.
      std::_Exit(2);
    }
    return std::move(*result.scene);
  }();
  return scene;
}

}  // namespace platform
