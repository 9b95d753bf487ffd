// The host's commands: one record per command name, holding every key the command reads with
// its default already applied. parseHostCommand turns a command line's name and object into
// its record; a name that matches no command gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvelMacNative/overlays/overlay_config_state.h"
#include "CorvelMacNative/overlays/overlay_content.h"
#include "CorvelMacNative/overlays/overlay_geometry.h"
#include "CorvelMacNative/platform/api/system/machine.h"

namespace commands {

using overlays::FractionRegion;

struct ShowSubtitleCommand {
  std::uint64_t seq = 0;
  std::string speaker;
  std::string vi;
  std::string en;
  bool dragMode = false;
};
struct ClearSubtitleCommand {};
struct HideSubtitleCommand {};

// The subtitle card's whole configuration; every "config_overlay" gives a complete one.
using ConfigOverlayCommand = overlays::OverlayConfigState;

struct SetDragModeCommand {
  bool enabled = false;
};
struct SetRoiGuideCommand {
  bool visible = false;
  FractionRegion region;
  std::optional<std::string> label;
};
struct FlashRoiGuideCommand {
  FractionRegion region;
  std::int64_t durationMs = 2600;
  std::string label = "Vùng phụ đề mới";
};
struct SelectRoiCommand {
  std::optional<FractionRegion> currentRoi;  // only when all of x, y, w and h are given
  std::string purpose = "subtitle";
  std::uint32_t targetWindowId = 0;
  bool fromStudioUi = false;
  bool preferPs5Player = false;
  bool autoOpenPs5Player = false;  // read only when preferPs5Player is true
};
struct ShowQuickPopupCommand {
  std::string vi;
  double x = 0.5;
  double y = 0.5;
};
struct HideQuickPopupCommand {};
struct OpenPs5PlayerCommand {
  std::optional<std::int64_t> sharpness;
};
struct SetPlayerSharpnessCommand {
  std::optional<std::int64_t> level;
};
struct OpenRoiCalibratorCommand {};
struct ClosePs5PlayerCommand {};
struct OpenPathCommand {
  std::string path;  // empty: nothing to open
};
struct SaveFilePanelCommand {
  std::int64_t reqId = 0;
  std::string defaultName = "export.txt";
  std::string title = "Lưu tệp";
  std::string directory;
};
struct ShowMenuOverlayCommand {
  std::vector<overlays::MenuOverlayBox> boxes;
};
struct HideMenuOverlayCommand {};
struct ShowScreenArCommand {
  std::vector<overlays::ScreenArSurface> surfaces;
  std::optional<bool> excludeCapture;  // absent is a third state
};
struct HideScreenArCommand {};
struct SetExternalScreenArBoundsCommand {
  bool clear = false;
  std::uint32_t windowId = 0;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> w;
  std::optional<double> h;
};
// One system-wide hot key: the id its presses report, the key and its modifier mask.
struct HotKeyBinding {
  std::uint32_t id = 0;
  std::uint32_t keyCode = 0;
  std::uint32_t modifiers = 0;
  friend bool operator==(const HotKeyBinding&, const HotKeyBinding&) = default;
};
struct UpdateHotkeysCommand {
  std::vector<HotKeyBinding> bindings;
};
struct SynthAppleTtsCommand {
  std::int64_t reqId = 0;
  std::string text;
  double rate = 1.0;
};
struct PlayTtsClipCommand {
  std::int64_t clipId = 0;
  std::string lane = "default";
  double volume = 1.0;
  bool flush = false;
  bool duckOthers = true;
  std::string b64;
};
struct StopTtsCommand {
  std::string lane;
  std::string excludeLane;
};
struct SetDisplayAwakeCommand {
  std::int64_t level = 0;
  std::string reason = "Tessavane active game stream";
};
struct QuitCommand {};

// In the order of the command table.
using HostCommand = std::variant<
    ShowSubtitleCommand, ClearSubtitleCommand, HideSubtitleCommand, ConfigOverlayCommand, SetDragModeCommand,
    SetRoiGuideCommand, FlashRoiGuideCommand, SelectRoiCommand, ShowQuickPopupCommand, HideQuickPopupCommand,
    OpenPs5PlayerCommand, SetPlayerSharpnessCommand, OpenRoiCalibratorCommand, ClosePs5PlayerCommand,
    OpenPathCommand, SaveFilePanelCommand, ShowMenuOverlayCommand, HideMenuOverlayCommand,
    ShowScreenArCommand, HideScreenArCommand, SetExternalScreenArBoundsCommand, UpdateHotkeysCommand,
    SynthAppleTtsCommand, PlayTtsClipCommand, StopTtsCommand, SetDisplayAwakeCommand, QuitCommand>;

// The record for `name` (compared exactly, letter case included) read from `arguments`, the
// command line's whole object; nothing when no command has that name.
std::optional<HostCommand> parseHostCommand(std::string_view name, const nlohmann::json& arguments);

// The hot-key list of "update_hotkeys": elements lacking "id", "keyCode" or "modifiers" as
// unsigned 32-bit numbers are skipped; the others keep their order.
std::vector<HotKeyBinding> hotKeyBindingsFromObjects(const std::vector<nlohmann::json>& elements);

// The boxes of "show_menu_overlay", one for each element, in their order: "x", "y", "w" and "h"
// numbers, "vi", "bg" and "fg" strings.
std::vector<overlays::MenuOverlayBox> menuBoxesFromObjects(const std::vector<nlohmann::json>& elements);

// The surfaces of "show_screen_ar", one for each element, in their order: "kind" a number (its
// integral part), "isDoc" a boolean, "blocks" a list of objects, "quad" a list of eight numbers,
// "cw", "ch", "swayX" and "swayY" numbers. In each block "vi" and the colours "bgTl", "tr",
// "bgBr", "bl" and "fg" are strings, "bold" a boolean, the rectangle keys and "fontH" numbers, and
// "kind", "maxLines" and "align" numbers (their integral parts, within the range of int).
std::vector<overlays::ScreenArSurface> screenArSurfacesFromObjects(
    const std::vector<nlohmann::json>& elements);

// What "set_external_screen_ar_bounds" asks of the screen AR overlay.
struct ExternalBoundsAction {
  std::uint32_t targetWindowId = 0;  // always set first
  // Then these bounds, in display coordinates (origin at the top-left of the first screen, y
  // downward), as the overlay takes them.
  std::optional<platform::Rect> hostBounds;
};
ExternalBoundsAction externalBoundsAction(const SetExternalScreenArBoundsCommand& command);

// Which clips "stop_tts" stops.
struct StopTtsAction {
  enum class Kind { lane, allExceptLane, all } kind = Kind::all;
  std::string lane;
};
StopTtsAction stopTtsAction(const StopTtsCommand& command);

}  // namespace commands
