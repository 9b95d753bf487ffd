// The desktop of the scene: the running applications, their windows with what each shows, and
// the frame scripts of capture sources. The window server, the shareable content, capture
// streams and screenshots of the stand-in all read it.
//
// Scene file sections (every key optional):
//   "applications": [{"pid": 501 or "self", "name": "Steam", "bundleId": "com.valvesoftware.steam",
//                     "audio": {"tone": {"hz": 440}}        // what it plays, 16 kHz mono floats:
//                              | {"wav": "/path/sound.wav"} // a mono 16-bit or float WAV, once
//                              | {"samples": [0.5, -1.5, "NaN", "Infinity", "-Infinity"]}}]  // once
//   "windows": [{"id": 7,                      // unsigned 32-bit, not in the program's own range
//                "ownerPid": 501 or "self",    // 0 when absent
//                "owner": "Steam" or null,     // absent: the name of the application with ownerPid
//                "title": "Main" or null,
//                "layer": 0, "onScreen": true, "desktopElement": false,
//                "sharingType": "none" | "readOnly" | "readWrite",
//                "frame": {"x": 0, "y": 0, "width": 640, "height": 360},  // points, bottom-left origin
//                "content": {"color": "#336699"} | {"png": "/path/file.png"} | {"frameNumber": true},
//                           // with "scale": pixels per point of the window's own picture (default 1)
//                "missing": ["layer", ...],    // keys the window server leaves out of this record:
//                           // number, ownerPid, ownerName, name, layer, bounds, width, height,
//                           // onScreen, sharingType
//                "stream": <frame script>}]
//   "displays": [{..., "stream": <frame script>}]   (the displays themselves belong to the scene)
//   "desktopColor": "#1e2128"
// A frame script (frames count from 1, every delivered sample buffer counts):
//   {"completeFrames": 7,            // later frames are idle; absent: all complete
//    "changeAt": {"frame": 3, "rect": {"x": 0, "y": 0, "width": 1, "height": 1}, "color": "#ff0000"},
//                                    // from that frame on, pixels of the delivered picture
//    "resizeAt": {"frame": 4, "width": 320, "height": 200},   // delivered size from that frame on
//    "rowPadding": 16,               // bytes after each row's pixels
//    "stopAt": {"frame": 9, "error": "The display was disconnected"}}  // stops instead of that frame
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/standin/scene.h"

namespace platform {

using Bgra = std::array<std::uint8_t, 4>;  // premultiplied blue, green, red, alpha

// The sound an application plays, as a system-audio stream hears it: 16 kHz mono float samples.
struct SceneSound {
  double toneHz = 0;  // an endless sine of amplitude 0.5; 0 for none
  // Samples played once, then silence: a WAV's (mono 16-bit or 32-bit float) or listed ones.
  std::vector<float> samples;
  // Sample n of the sound (0 after its end).
  float sample(std::uint64_t n) const;
};

struct SceneApplication {
  std::int32_t pid = 0;
  std::string name;
  std::string bundleIdentifier;
  std::shared_ptr<const SceneSound> audio = nullptr;  // none: silent
};

struct WindowContent {
  enum class Kind { color, image, frameNumber };
  Kind kind = Kind::color;
  Bgra color{0xff, 0xff, 0xff, 0xff};
  std::shared_ptr<const Bitmap> image;
  double scale = 1;
};

struct FrameScript {
  struct Change {
    std::uint64_t frame = 0;
    int x = 0, y = 0, width = 0, height = 0;
    Bgra color{};
  };
  struct Resize {
    std::uint64_t frame = 0;
    int width = 0, height = 0;
  };
  struct Stop {
    std::uint64_t frame = 0;
    std::string error;
  };
  std::optional<std::uint64_t> completeFrames;
  std::optional<Change> changeAt;
  std::optional<Resize> resizeAt;
  std::size_t rowPadding = 0;
  std::optional<Stop> stopAt;
};

struct SceneWindow {
  std::uint32_t id = 0;
  std::int32_t ownerPid = 0;
  std::optional<std::string> ownerName;
  std::optional<std::string> title;
  std::int64_t layer = 0;
  Rect frame;  // points, origin at the bottom left of the primary display
  bool onScreen = true;
  bool desktopElement = false;
  SharingType sharingType = SharingType::readWrite;
  WindowContent content;
  FrameScript stream;
  std::set<std::string> missingKeys;
};

class SceneDesktop {
 public:
  // The desktop the scene describes; throws SceneError naming what is wrong.
  static SceneDesktop fromScene(const Scene& scene);

  std::vector<Display> displays;
  std::vector<FrameScript> displayStreams;  // one per display
  std::vector<SceneApplication> applications;
  std::vector<SceneWindow> windows;  // front to back
  Bgra desktopColor{0x28, 0x21, 0x1e, 0xff};

  const SceneApplication* application(std::int32_t pid) const;
  const SceneWindow* window(std::uint32_t id) const;
  // The window's owner name as the window server reports it.
  std::optional<std::string> ownerName(const SceneWindow& window) const;

  // What the window shows at frame `frameNumber`, stretched to width x height pixels.
  std::optional<Bitmap> windowPicture(const SceneWindow& window, int width, int height,
                                      std::uint64_t frameNumber) const;
  // The display at width x height pixels: the desktop colour, then its on-screen windows back
  // to front, leaving out desktop elements, windows of sharing type none and the windows of the
  // given processes.
  std::optional<Bitmap> displayPicture(const Display& display, int width, int height,
                                       const std::vector<std::int32_t>& excludedPids,
                                       std::uint64_t frameNumber) const;
};

// The desktop of the active scene, shared by the process's capture roles. A scene whose desktop
// sections are malformed ends the process with status 2 after one line on standard error.
std::shared_ptr<const SceneDesktop> activeSceneDesktop();

// Reads a colour written "#rrggbb" or "#rrggbbaa" (premultiplied on the way); throws SceneError.
Bgra sceneColor(const nlohmann::json& object, const char* key, Bgra fallback, const std::string& path);

// Points with a bottom-left origin to the window server's top-left origin on the primary display.
Rect topLeftRect(const Rect& frame, const std::vector<Display>& displays);

}  // namespace platform
