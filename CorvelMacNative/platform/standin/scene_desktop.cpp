/*
 * Reads the JSON of a scene into a SceneDesktop and draws pictures and sound samples from it.
 * SceneDesktop::fromScene goes through the displays, applications, windows and desktop colour and
 * hands each entry to a parse helper; a bad value throws a SceneError that begins with its JSON
 * path. The lookups and drawing methods are const and work on the finished value. displayPicture
 * draws each visible window through windowPicture and lays it over the desktop colour with
 * composite, which relies on colours being premultiplied when they are read. activeSceneDesktop
 * does the reading once per process and shares the result.
 */
#include "CorvelMacNative/platform/standin/scene_desktop.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "CorvelMacNative/platform/api/capture/wav_file.h"
#include "CorvelMacNative/platform/api/drawing/bitmap_scale.h"
#include "CorvelMacNative/platform/api/drawing/image_file.h"

namespace platform {

namespace {

// A process id: a number or "self" for this process.
std::int32_t processId(const nlohmann::json& object, const char* key, const std::string& path) {
  // Text is handled here because sceneWholeNumber deals with numbers; an absent key falls through
  // to it and gives pid 0.
  const nlohmann::json* value = sceneMember(object, key);
  if (value != nullptr && value->is_string()) {
    if (value->get<std::string>() != "self")
      throw SceneError(path + "." + key + ": expected a number or \"self\"");
    return static_cast<std::int32_t>(::getpid());
  }
  return static_cast<std::int32_t>(
      sceneWholeNumber(object, key, 0, 0, std::numeric_limits<std::int32_t>::max(), path));
}

// Tells an absent key from an explicit null: both return no text, but `present` is true for the
// null. parseWindow needs the difference for the owner.
std::optional<std::string> optionalText(const nlohmann::json& object, const char* key,
                                        const std::string& path, bool& present) {
  present = object.contains(key);
  const nlohmann::json* value = sceneMember(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) throw SceneError(path + "." + key + ": expected a text or null");
  return value->get<std::string>();
}

// An application's "audio": a tone, a WAV file or listed samples (numbers, or "NaN",
// "Infinity" and "-Infinity", which JSON cannot write as numbers).
std::shared_ptr<const SceneSound> parseSound(const nlohmann::json& entry, const std::string& owner) {
  const nlohmann::json* audio = sceneMember(entry, "audio");
  if (audio == nullptr) return nullptr;
  const std::string path = owner + ".audio";
  if (!audio->is_object()) throw SceneError(path + ": expected an object");
  auto sound = std::make_shared<SceneSound>();
  // The first of "tone", "wav" and "samples" that is found decides and the rest are ignored, so a
  // sound has either a tone or samples, as SceneSound::sample expects.
  if (const nlohmann::json* tone = sceneMember(*audio, "tone")) {
    if (!tone->is_object()) throw SceneError(path + ".tone: expected an object");
    sound->toneHz = sceneNumber(*tone, "hz", 440, path + ".tone");
    // The upper bound is half the 16 kHz rate used by SceneSound::sample; a sine at or above it
    // could not be represented. The negated test also turns away NaN.
    if (!(sound->toneHz > 0 && sound->toneHz < 8000)) throw SceneError(path + ".tone.hz: expected 0 to 8000");
  } else if (audio->contains("wav")) {
    const std::string file = sceneText(*audio, "wav", "", path);
    const std::optional<WavSound> wav = readWavFile(file);
    // In a WAV header, format tag 1 is integer PCM and 3 is IEEE float.
    const bool pcm16 = wav && wav->formatTag == 1 && wav->bitsPerSample == 16;
    const bool float32 = wav && wav->formatTag == 3 && wav->bitsPerSample == 32;
    if (!wav || wav->channels != 1 || !(pcm16 || float32))
      throw SceneError(path + ".wav: expected a mono 16-bit or 32-bit float WAV file: " + file);
    const std::size_t width = pcm16 ? 2 : 4;
    // The bound drops a trailing part of a sample: 5 bytes of 16-bit data give two samples.
    for (std::size_t at = 0; at + width <= wav->data.size(); at += width) {
      if (pcm16) {
        // Samples are little-endian and signed: bytes 00 80 make 0x8000, which is -32768 and
        // becomes -1.0, while FF 7F becomes just under 1.0.
        const auto value = static_cast<std::int16_t>(wav->data[at] | wav->data[at + 1] << 8);
        sound->samples.push_back(static_cast<float>(value) / 32768.0f);
      } else {
        float value;
        // Copied with memcpy because the byte position need not be aligned for a float. The value
        // is kept as it is, even outside -1 to 1.
        std::memcpy(&value, wav->data.data() + at, sizeof value);
        sound->samples.push_back(value);
      }
    }
  } else if (const nlohmann::json* list = sceneMember(*audio, "samples")) {
    if (!list->is_array()) throw SceneError(path + ".samples: expected a list");
    // An empty list is accepted and plays as silence.
    for (std::size_t i = 0; i < list->size(); ++i) {
      const nlohmann::json& value = (*list)[i];
      if (value.is_number()) {
        sound->samples.push_back(value.get<float>());
      } else if (value == "NaN") {
        sound->samples.push_back(std::numeric_limits<float>::quiet_NaN());
      } else if (value == "Infinity" || value == "-Infinity") {
        const float infinity = std::numeric_limits<float>::infinity();
        sound->samples.push_back(value == "Infinity" ? infinity : -infinity);
      } else {
        throw SceneError(path + ".samples[" + std::to_string(i) +
                         "]: expected a number, \"NaN\" or \"Infinity\"");
      }
    }
  } else {
    throw SceneError(path + ": expected \"tone\", \"wav\" or \"samples\"");
  }
  return sound;
}

// Returns null for an absent section, so callers keep their defaults. The key is appended straight
// to `path`, so a nested caller must pass a path ending in a dot, such as "windows[0].", and a
// top-level one an empty path.
const nlohmann::json* section(const nlohmann::json& root, const char* key, const std::string& path,
                              bool wantList) {
  const nlohmann::json* value = sceneMember(root, key);
  if (value == nullptr) return nullptr;
  if (wantList ? !value->is_array() : !value->is_object()) {
    throw SceneError(path + key + (wantList ? ": expected a list" : ": expected an object"));
  }
  return value;
}

// Without a "stream" section the default script stands: every frame complete, no change, resize,
// padding or stop.
FrameScript parseFrameScript(const nlohmann::json& owner, const std::string& ownerPath) {
  FrameScript script;
  const nlohmann::json* value = section(owner, "stream", ownerPath + ".", false);
  if (value == nullptr) return script;
  const std::string path = ownerPath + ".stream";
  // Frame numbers end at 2^53, which fits both the signed and the unsigned 64-bit type, so the
  // casts below lose nothing.
  constexpr std::int64_t maxFrame = std::int64_t{1} << 53;
  // Presence is tested apart from the value because 0 has its own meaning: it makes even the first
  // frame idle, while an absent key makes all frames complete.
  if (sceneMember(*value, "completeFrames") != nullptr) {
    script.completeFrames =
        static_cast<std::uint64_t>(sceneWholeNumber(*value, "completeFrames", 0, 0, maxFrame, path));
  }
  if (const nlohmann::json* change = section(*value, "changeAt", path + ".", false)) {
    const std::string inner = path + ".changeAt";
    // The rectangle's fractions are cut toward zero by the casts below, so an x of 2.9 becomes 2.
    // It may reach beyond the picture; it is clipped when painted.
    const Rect rect = sceneRect(*change, "rect", Rect{0, 0, 1, 1}, inner);
    script.changeAt = FrameScript::Change{
        static_cast<std::uint64_t>(sceneWholeNumber(*change, "frame", 1, 1, maxFrame, inner)),
        static_cast<int>(rect.x),
        static_cast<int>(rect.y),
        static_cast<int>(rect.width),
        static_cast<int>(rect.height),
        sceneColor(*change, "color", Bgra{0, 0, 0xff, 0xff}, inner)};
  }
  if (const nlohmann::json* resize = section(*value, "resizeAt", path + ".", false)) {
    const std::string inner = path + ".resizeAt";
    // The size is held to 1 to kMaxBitmapSide here because the stream uses it without clamping it
    // again.
    script.resizeAt = FrameScript::Resize{
        static_cast<std::uint64_t>(sceneWholeNumber(*resize, "frame", 1, 1, maxFrame, inner)),
        static_cast<int>(sceneWholeNumber(*resize, "width", 1, 1, kMaxBitmapSide, inner)),
        static_cast<int>(sceneWholeNumber(*resize, "height", 1, 1, kMaxBitmapSide, inner))};
  }
  script.rowPadding = static_cast<std::size_t>(sceneWholeNumber(*value, "rowPadding", 0, 0, 65536, path));
  if (const nlohmann::json* stop = section(*value, "stopAt", path + ".", false)) {
    const std::string inner = path + ".stopAt";
    script.stopAt =
        FrameScript::Stop{static_cast<std::uint64_t>(sceneWholeNumber(*stop, "frame", 1, 1, maxFrame, inner)),
                          sceneText(*stop, "error", "The stream stopped", inner)};
  }
  return script;
}

// "png" goes before "frameNumber", and that before "color". With none of them the window keeps its
// default white.
WindowContent parseContent(const nlohmann::json& window, const std::string& windowPath) {
  WindowContent content;
  const nlohmann::json* value = section(window, "content", windowPath + ".", false);
  if (value == nullptr) return content;
  const std::string path = windowPath + ".content";
  content.scale = sceneNumber(*value, "scale", 1, path);
  if (!(content.scale > 0) || content.scale > 16)
    throw SceneError(path + ".scale: expected a number above 0, at most 16");
  if (sceneMember(*value, "png") != nullptr) {
    const std::string file = sceneText(*value, "png", "", path);
    std::optional<Bitmap> image = readImageFile(file);
    if (!image) throw SceneError(path + ".png: cannot read the image " + file);
    content.kind = WindowContent::Kind::image;
    // The image is decoded once and shared as const, so copies of the window point to the same
    // pixels.
    content.image = std::make_shared<const Bitmap>(std::move(*image));
  } else if (sceneBool(*value, "frameNumber", false, path)) {
    content.kind = WindowContent::Kind::frameNumber;
  } else {
    content.color = sceneColor(*value, "color", content.color, path);
  }
  return content;
}

SharingType parseSharingType(const nlohmann::json& window, const std::string& path) {
  const std::string text = sceneText(window, "sharingType", "readWrite", path);
  if (text == "none") return SharingType::none;
  if (text == "readOnly") return SharingType::readOnly;
  if (text == "readWrite") return SharingType::readWrite;
  throw SceneError(path + ".sharingType: expected \"none\", \"readOnly\" or \"readWrite\"");
}

SceneWindow parseWindow(const nlohmann::json& entry, const std::string& path) {
  if (!entry.is_object()) throw SceneError(path + ": expected an object");
  SceneWindow window;
  const std::int64_t id =
      sceneWholeNumber(entry, "id", 0, 0, std::numeric_limits<std::uint32_t>::max(), path);
  // The reserved range is half-open, which is why the message names the end minus one as its last
  // id.
  if (id >= kOwnWindowNumberBase && id < kOwnWindowNumberEnd) {
    throw SceneError(path + ".id: " + std::to_string(kOwnWindowNumberBase) + " to " +
                     std::to_string(kOwnWindowNumberEnd - 1) + " belong to the program's own windows");
  }
  window.id = static_cast<std::uint32_t>(id);
  window.ownerPid = processId(entry, "ownerPid", path);
  bool ownerGiven = false;
  window.ownerName = optionalText(entry, "owner", path, ownerGiven);
  // An explicit null owner is noted as a left-out key; without this, ownerName() would fall back
  // to the name of the application with this pid.
  if (ownerGiven && !window.ownerName) window.missingKeys.insert("ownerName");
  bool titleGiven = false;
  // Null and absent come to the same here, as a title has no other source to fall back on.
  window.title = optionalText(entry, "title", path, titleGiven);
  window.layer = sceneWholeNumber(entry, "layer", 0, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max(), path);
  window.frame = sceneRect(entry, "frame", Rect{0, 0, 800, 600}, path);
  window.onScreen = sceneBool(entry, "onScreen", true, path);
  window.desktopElement = sceneBool(entry, "desktopElement", false, path);
  window.sharingType = parseSharingType(entry, path);
  window.content = parseContent(entry, path);
  window.stream = parseFrameScript(entry, path);
  if (const nlohmann::json* missing = section(entry, "missing", path + ".", true)) {
    // Each entry must be a text but is not compared with the known key names.
    for (const nlohmann::json& key : *missing) {
      if (!key.is_string()) throw SceneError(path + ".missing: expected texts");
      window.missingKeys.insert(key.get<std::string>());
    }
  }
  return window;
}

// Straight-alpha colour to premultiplied BGRA.
Bgra premultiplied(unsigned red, unsigned green, unsigned blue, unsigned alpha) {
  // Adding 127 before dividing rounds to the nearest value. For "#ff000080", red is (255 * 128 +
  // 127) / 255 = 128, so the result is {0, 0, 128, 128}.
  const auto times = [alpha](unsigned c) { return static_cast<std::uint8_t>((c * alpha + 127) / 255); };
  return {times(blue), times(green), times(red), static_cast<std::uint8_t>(alpha)};
}

void fill(Bitmap& bitmap, const Bgra& color) {
  for (std::size_t i = 0; i < bitmap.pixels.size(); i += 4) std::memcpy(&bitmap.pixels[i], color.data(), 4);
}

// Source-over of `top` onto `bottom` at (x, y), both premultiplied; clipped to `bottom`.
void composite(Bitmap& bottom, const Bitmap& top, int x, int y) {
  // Clipping moves the start in both pictures: with x = -3 drawing begins at column 0 of `bottom`
  // and column 3 of `top`.
  const int x0 = std::max(0, x), y0 = std::max(0, y);
  const int x1 = std::min(bottom.width, x + top.width), y1 = std::min(bottom.height, y + top.height);
  for (int row = y0; row < y1; ++row) {
    std::uint8_t* to = bottom.row(row) + 4 * static_cast<std::size_t>(x0);
    const std::uint8_t* from = top.row(row - y) + 4 * static_cast<std::size_t>(x0 - x);
    for (int column = x0; column < x1; ++column, to += 4, from += 4) {
      // `from` already carries its alpha, so just the lower pixel is weighted. {0, 0, 128, 128}
      // over white keeps 127 of 255 and gives {127, 127, 255, 255}. The sum stays within a byte as
      // long as no colour in `top` exceeds its alpha.
      const unsigned keep = 255u - from[3];
      for (int c = 0; c < 4; ++c) to[c] = static_cast<std::uint8_t>(from[c] + (to[c] * keep + 127) / 255);
    }
  }
}

// A picture coordinate, rounded and kept well inside int.
int pixelEdge(double value) {
  // The negated comparison also catches NaN. With both ends at 1e8, the difference of two edges is
  // at most 2e8 and cannot overflow an int.
  if (!(value > -1e8)) return -100000000;
  if (value > 1e8) return 100000000;
  return static_cast<int>(std::lround(value));
}

}  // namespace

// The fallback is returned untouched, so it must be premultiplied already.
Bgra sceneColor(const nlohmann::json& object, const char* key, Bgra fallback, const std::string& path) {
  const std::string text = sceneText(object, key, "", path);
  // A key that is present with an empty text is not treated as absent; it goes on to the shape
  // check and is refused.
  if (text.empty() && sceneMember(object, key) == nullptr) return fallback;
  // Checking every digit here means that std::stoul below cannot fail.
  const bool shapeOk = (text.size() == 7 || text.size() == 9) && text[0] == '#' &&
                       text.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
  if (!shapeOk) throw SceneError(path + "." + key + ": expected \"#rrggbb\" or \"#rrggbbaa\"");
  const auto byte = [&](std::size_t at) {
    return static_cast<unsigned>(std::stoul(text.substr(at, 2), nullptr, 16));
  };
  // "#1e2128" has no alpha digits, so it is opaque and becomes {0x28, 0x21, 0x1e, 0xff} in memory
  // order.
  return premultiplied(byte(1), byte(3), byte(5), text.size() == 9 ? byte(7) : 255u);
}

// Flips y about the top of the first display, which counts as the primary. With a primary from 0
// to 900, a frame at y = 100 and 360 high gets 900 - 460 = 440. Frames above the primary's top get
// a negative y, and without displays the top is taken as 0.
Rect topLeftRect(const Rect& frame, const std::vector<Display>& displays) {
  const double primaryTop = displays.empty() ? 0 : displays.front().frame.y + displays.front().frame.height;
  return {frame.x, primaryTop - (frame.y + frame.height), frame.width, frame.height};
}

SceneDesktop SceneDesktop::fromScene(const Scene& scene) {
  SceneDesktop desktop;
  const nlohmann::json& root = scene.document;
  desktop.displays = scene.displays;
  // Sized to match `displays` before parsing: the two are read by the same index, and a display
  // without an entry keeps a default script.
  desktop.displayStreams.resize(desktop.displays.size());
  if (const nlohmann::json* list = section(root, "displays", "", true)) {
    for (std::size_t i = 0; i < list->size() && i < desktop.displayStreams.size(); ++i) {
      desktop.displayStreams[i] = parseFrameScript((*list)[i], "displays[" + std::to_string(i) + "]");
    }
  }
  if (const nlohmann::json* list = section(root, "applications", "", true)) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const nlohmann::json& entry = (*list)[i];
      const std::string path = "applications[" + std::to_string(i) + "]";
      if (!entry.is_object()) throw SceneError(path + ": expected an object");
      // Order is kept, and application() returns the first match, so a later entry with the same
      // pid is not found by it.
      desktop.applications.push_back({processId(entry, "pid", path), sceneText(entry, "name", "", path),
                                      sceneText(entry, "bundleId", "", path), parseSound(entry, path)});
    }
  }
  if (const nlohmann::json* list = section(root, "windows", "", true)) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      // The list runs from front to back; displayPicture depends on that order.
      desktop.windows.push_back(parseWindow((*list)[i], "windows[" + std::to_string(i) + "]"));
    }
  }
  desktop.desktopColor = sceneColor(root, "desktopColor", desktop.desktopColor, "scene");
  return desktop;
}

// Listed samples come first, then the tone if there is one, then silence. A 1000 Hz tone at n = 4
// is a quarter turn, sin(pi / 2), and gives the peak of 0.5.
float SceneSound::sample(std::uint64_t n) const {
  if (n < samples.size()) return samples[n];
  if (toneHz <= 0) return 0;
  constexpr double kRate = 16000;
  return static_cast<float>(0.5 * std::sin(2 * M_PI * toneHz * static_cast<double>(n) / kRate));
}

// The pointer leads into `applications` and holds as long as that vector is not changed.
const SceneApplication* SceneDesktop::application(std::int32_t pid) const {
  for (const SceneApplication& app : applications) {
    if (app.pid == pid) return &app;
  }
  return nullptr;
}

const SceneWindow* SceneDesktop::window(std::uint32_t id) const {
  for (const SceneWindow& window : windows) {
    if (window.id == id) return &window;
  }
  return nullptr;
}

std::optional<std::string> SceneDesktop::ownerName(const SceneWindow& window) const {
  // The window's own name wins. A left-out "ownerName" also ends the search here, which keeps the
  // application's name from standing in for an explicit null.
  if (window.ownerName || window.missingKeys.count("ownerName") != 0) return window.ownerName;
  if (const SceneApplication* app = application(window.ownerPid)) return app->name;
  return std::nullopt;
}

// The size is in pixels and chosen by the caller; content.scale is not applied here. For a
// frameNumber window, frame 300 (0x12C) gives blue 0x2C, green 1 and red 0.
std::optional<Bitmap> SceneDesktop::windowPicture(const SceneWindow& window, int width, int height,
                                                  std::uint64_t frameNumber) const {
  std::optional<Bitmap> picture;
  if (window.content.kind == WindowContent::Kind::image) {
    picture = scaleBitmap(window.content.image->view(), width, height);
  } else if ((picture = makeBitmap(width, height))) {
    // The frame number's low three bytes in blue, green and red, opaque.
    fill(*picture,
         window.content.kind == WindowContent::Kind::color
             ? window.content.color
             : Bgra{static_cast<std::uint8_t>(frameNumber), static_cast<std::uint8_t>(frameNumber >> 8),
                    static_cast<std::uint8_t>(frameNumber >> 16), 0xff});
  }
  return picture;
}

std::optional<Bitmap> SceneDesktop::displayPicture(const Display& display, int width, int height,
                                                   const std::vector<std::int32_t>& excludedPids,
                                                   std::uint64_t frameNumber) const {
  std::optional<Bitmap> picture = makeBitmap(width, height);
  if (!picture) return std::nullopt;
  fill(*picture, desktopColor);
  // Pixels per point on each axis: a display 1440 points wide drawn 720 pixels wide gives 0.5. The
  // axes are independent, so the picture may be stretched.
  const double sx = width / display.frame.width;
  const double sy = height / display.frame.height;
  // Walks the front-to-back list in reverse, so that windows nearer the front are painted over
  // those behind.
  for (auto window = windows.rbegin(); window != windows.rend(); ++window) {
    if (!window->onScreen || window->desktopElement || window->sharingType == SharingType::none) continue;
    if (std::find(excludedPids.begin(), excludedPids.end(), window->ownerPid) != excludedPids.end()) continue;
    // Window edges in the display's pixels, top-left origin.
    const int left = pixelEdge((window->frame.x - display.frame.x) * sx);
    // Each edge is rounded by itself instead of rounding a width, so windows that touch in points
    // share the same pixel edge, with no gap or overlap.
    const int right = pixelEdge((maxX(window->frame) - display.frame.x) * sx);
    const int top = pixelEdge((maxY(display.frame) - maxY(window->frame)) * sy);
    const int bottom = pixelEdge((maxY(display.frame) - window->frame.y) * sy);
    // Leaves out windows that round to nothing or lie wholly outside, before a picture is made for
    // them.
    if (right <= left || bottom <= top || right <= 0 || bottom <= 0 || left >= width || top >= height)
      continue;
    // The picture has the window's whole size even when part of it is off the display; composite
    // clips it. If it cannot be made, the window is left out and the others are still drawn.
    if (std::optional<Bitmap> shown = windowPicture(*window, right - left, bottom - top, frameNumber)) {
      composite(*picture, *shown, left, top);
    }
  }
  return picture;
}

std::shared_ptr<const SceneDesktop> activeSceneDesktop() {
  // A function-local static is initialised once even when several threads arrive together, and
  // later calls return the same desktop.
  static const std::shared_ptr<const SceneDesktop> desktop = [] {
    try {
      return std::make_shared<const SceneDesktop>(SceneDesktop::fromScene(activeScene()));
    } catch (const SceneError& error) {
      std::fprintf(stderr, "CorvelMacNative: scene file: %s\n", error.what());
      // _Exit ends the process without running destructors or exit handlers.
      std::_Exit(2);
    }
  }();
  return desktop;
}

}  // namespace platform
