// Choosing the program's mode from its arguments and environment. The choice is a pure function:
// tests run it over tables of arguments; the process entry runs the chosen mode.
//
// Arguments are the whole vector, the program path included. An option matches only an equal
// argument; an option with values uses its first occurrence and the arguments right after it,
// and a mode whose option lacks those arguments is passed over for the next one in the order
// below (first match wins).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CorvelMacNative/platform/api/text/url.h"

namespace program {

inline constexpr std::string_view kUsageLine =
    "Usage: CorvelMacNative [--check-permissions | --list-windows | --capture <id> <out> | --ocr <imgPath> "
    "<lang> | "
    "--audio-loopback | --daemon --studio-url <url>]";

// One struct per mode, in test order.
struct CheckPermissionsMode {};                //  1 "--check-permissions"
struct RequestScreenPermissionMode {};         //  2 "--request-screen-permission"
struct RequestAccessibilityPermissionMode {};  //  3 "--request-ax-permission"
struct ListWindowsMode {};                     //  4 "--list-windows"
struct ListCamerasMode {};                     //  5 "--list-cameras"
struct ListAudioInputsMode {};                 //  6 "--list-audio-inputs"
struct CaptureAudioStreamMode {                //  7 "--capture-audio-stream" id
  std::string deviceId;
};
struct CaptureStreamMode {  //  8 "--capture-stream" id
  std::uint32_t id = 0;
};
struct CameraStreamMode {         //  9 "--camera-stream" id [options]
  std::string deviceId;           // empty: the default video device
  std::int64_t height = 0;        //   "--height"
  std::int64_t fps = 60;          //   "--fps"
  std::int64_t formatChoice = 0;  //   "--format"
  bool publishToRegion = true;    //   false with "--no-shm"
};
struct OcrStreamMode {};    // 10 "--ocr-stream"
struct WarmupOcrMode {};    // 11 "--warmup-ocr"
struct CaptureWindowMode {  // 12 "--capture" id out
  std::uint32_t windowId = 0;
  std::string outPath;
};
struct CaptureCameraMode {  // 13 "--capture-camera" id out
  std::string deviceId;
  std::string outPath;
};
struct OcrMode {  // 14 "--ocr" imgPath lang
  std::string imagePath;
  std::string lang;
};
struct AudioLoopbackMode {};  // 15 "--audio-loopback"
struct DaemonMode {           // 16 "--daemon" and a Studio address
  platform::Url studioUrl;
};
struct UsageMode {};  // 17 anything else

using CommandLineMode =
    std::variant<CheckPermissionsMode, RequestScreenPermissionMode, RequestAccessibilityPermissionMode,
                 ListWindowsMode, ListCamerasMode, ListAudioInputsMode, CaptureAudioStreamMode,
                 CaptureStreamMode, CameraStreamMode, OcrStreamMode, WarmupOcrMode, CaptureWindowMode,
                 CaptureCameraMode, OcrMode, AudioLoopbackMode, DaemonMode, UsageMode>;

// Visitor built from one lambda per mode, for std::visit over a CommandLineMode.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

using Environment = std::map<std::string, std::string>;

// The daemon's address is CORVEL_STUDIO_URL when that is set and not empty, else the argument
// after the first "--studio-url"; without "--daemon", without an address, or with an address
// that is not a URL, the choice is UsageMode.
CommandLineMode selectCommandLineMode(const std::vector<std::string>& arguments,
                                      const Environment& environment);

// An unsigned 32-bit decimal with an optional leading "+"; anything else gives 0.
std::uint32_t parseDeviceNumber(std::string_view text);
// A signed 64-bit decimal with an optional leading "+" or "-"; anything else gives nothing.
std::optional<std::int64_t> parseSignedNumber(std::string_view text);

// The process's environment as a map.
Environment processEnvironment();

}  // namespace program
