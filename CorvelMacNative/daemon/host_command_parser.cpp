/*
 * Turns a command name and its JSON arguments into a typed command. parseHostCommand looks the
 * name up in kCommandTable and calls the parser found there, which reads its keys through
 * CommandArguments. A key that yields no value does not reject the command: the field takes a
 * fallback or stays empty. The functions at the end settle which of several competing fields in a
 * parsed command counts.
 */
#include <array>
#include <utility>

#include "CorvelMacNative/daemon/command_arguments.h"
#include "CorvelMacNative/daemon/host_commands.h"

namespace shell {
namespace {

using json = nlohmann::json;

// Region keys "x", "y", "w", "h" as reals over the default region.
FractionRegion regionOf(const CommandArguments& args) {
  // Each key falls back separately, so arguments holding x alone give a region with that x and the
  // default y, w and h.
  const FractionRegion defaults;
  return {args.real("x").value_or(defaults.x), args.real("y").value_or(defaults.y),
          args.real("w").value_or(defaults.w), args.real("h").value_or(defaults.h)};
}

HostCommand showSubtitle(const CommandArguments& args) {
  ShowSubtitleCommand command;
  // Where the fallback is the field itself, the default comes from the command's own declaration,
  // so it is changed there and not here.
  command.seq = args.uint64Number("seq").value_or(command.seq);
  command.speaker = args.string("speaker").value_or("");
  command.vi = args.string("vi").value_or("");
  command.en = args.string("en").value_or("");
  command.dragMode = args.boolean("dragMode").value_or(command.dragMode);
  return command;
}

HostCommand configOverlay(const CommandArguments& args) {
  // The fresh command supplies the fallback for every key. A message that carries fontSize alone
  // therefore yields defaults for the remaining fields, not the values of an earlier message, and
  // the result does not show which keys were present.
  ConfigOverlayCommand c;
  c.displayMode = args.integer("displayMode").value_or(c.displayMode);
  c.coverStyle = args.integer("coverStyle").value_or(c.coverStyle);
  c.visualStyle = args.integer("visualStyle").value_or(c.visualStyle);
  c.speakerLayout = args.integer("speakerLayout").value_or(c.speakerLayout);
  c.speakerColor = args.string("speakerColor").value_or(c.speakerColor);
  c.fontSize = args.real("fontSize").value_or(c.fontSize);
  c.bgOpacity = args.real("bgOpacity").value_or(c.bgOpacity);
  c.showEnglish = args.boolean("showEnglish").value_or(c.showEnglish);
  c.anchorX = args.real("anchorX").value_or(c.anchorX);
  c.anchorY = args.real("anchorY").value_or(c.anchorY);
  c.autoAlignBottom = args.boolean("autoAlignBottom").value_or(c.autoAlignBottom);
  c.bottomMarginPx = args.integer("bottomMarginPx").value_or(c.bottomMarginPx);
  c.scrollLines = args.integer("scrollLines").value_or(c.scrollLines);
  c.historyScaleStep = args.integer("historyScaleStep").value_or(c.historyScaleStep);
  c.historyFadeStep = args.integer("historyFadeStep").value_or(c.historyFadeStep);
  c.roiX = args.real("roiX").value_or(c.roiX);
  c.roiY = args.real("roiY").value_or(c.roiY);
  c.roiW = args.real("roiW").value_or(c.roiW);
  c.roiH = args.real("roiH").value_or(c.roiH);
  return c;
}

HostCommand setDragMode(const CommandArguments& args) {
  return SetDragModeCommand{args.boolean("enabled").value_or(false)};
}

HostCommand setRoiGuide(const CommandArguments& args) {
  // The label is handed on as an optional, so a missing label stays distinct from an empty one.
  // flashRoiGuide differs here: it replaces a missing label with the command's default.
  return SetRoiGuideCommand{args.boolean("visible").value_or(false), regionOf(args), args.string("label")};
}

HostCommand flashRoiGuide(const CommandArguments& args) {
  FlashRoiGuideCommand command;
  command.region = regionOf(args);
  command.durationMs = args.integer("durationMs").value_or(command.durationMs);
  command.label = args.string("label").value_or(command.label);
  return command;
}

HostCommand selectRoi(const CommandArguments& args) {
  SelectRoiCommand command;
  if (const auto current = args.object("currentRoi")) {
    const auto x = current->real("x"), y = current->real("y"), w = current->real("w"), h = current->real("h");
    // The current region is taken as a whole or not at all. If h is missing while x, y and w are
    // given, currentRoi keeps its initial state instead of being filled up with defaults as in
    // regionOf.
    if (x && y && w && h) command.currentRoi = FractionRegion{*x, *y, *w, *h};
  }
  command.purpose = args.string("purpose").value_or(command.purpose);
  command.targetWindowId = args.uint32Number("targetWindowId").value_or(0);
  command.fromStudioUi = args.boolean("fromStudioUi").value_or(false);
  command.preferPs5Player = args.boolean("preferPs5Player").value_or(false);
  // This key counts only together with preferPs5Player; without it, an autoOpenPs5Player in the
  // arguments is ignored and the field keeps its default.
  if (command.preferPs5Player) command.autoOpenPs5Player = args.boolean("autoOpenPs5Player").value_or(false);
  return command;
}

HostCommand showQuickPopup(const CommandArguments& args) {
  ShowQuickPopupCommand command;
  command.vi = args.string("vi").value_or("");
  command.x = args.real("x").value_or(command.x);
  command.y = args.real("y").value_or(command.y);
  return command;
}

HostCommand openPs5Player(const CommandArguments& args) {
  // No fallback is applied, so the receiver can tell a missing sharpness from level 0.
  return OpenPs5PlayerCommand{args.int64Number("sharpness")};
}

HostCommand setPlayerSharpness(const CommandArguments& args) {
  return SetPlayerSharpnessCommand{args.int64Number("level")};
}

HostCommand openPath(const CommandArguments& args) {
  return OpenPathCommand{args.string("path").value_or("")};
}

HostCommand saveFilePanel(const CommandArguments& args) {
  SaveFilePanelCommand command;
  command.reqId = args.int64Number("reqId").value_or(command.reqId);
  command.defaultName = args.string("defaultName").value_or(command.defaultName);
  command.title = args.string("title").value_or(command.title);
  command.directory = args.string("directory").value_or("");
  return command;
}

HostCommand showMenuOverlay(const CommandArguments& args) {
  // Without a list of boxes the command is still produced, with an empty list.
  return ShowMenuOverlayCommand{args.objects("boxes").value_or(std::vector<json>{})};
}

HostCommand showScreenAr(const CommandArguments& args) {
  // A missing surface list becomes an empty one, while excludeCapture stays optional, so that "not
  // given" and false remain two different answers.
  return ShowScreenArCommand{args.objects("surfaces").value_or(std::vector<json>{}),
                             args.boolean("excludeCapture")};
}

HostCommand setExternalScreenArBounds(const CommandArguments& args) {
  SetExternalScreenArBoundsCommand command;
  command.clear = args.boolean("clear").value_or(false);
  command.windowId = args.uint32Number("windowId").value_or(0);
  // The four bounds stay optional because externalBoundsAction must tell a missing coordinate from
  // 0, which is a valid position.
  command.x = args.doubleNumber("x");
  command.y = args.doubleNumber("y");
  command.w = args.doubleNumber("w");
  command.h = args.doubleNumber("h");
  return command;
}

HostCommand updateHotkeys(const CommandArguments& args) {
  // A missing list gives a command without bindings, the same as an empty list.
  return UpdateHotkeysCommand{
      hotKeyBindingsFromObjects(args.objects("bindings").value_or(std::vector<json>{}))};
}

HostCommand synthAppleTts(const CommandArguments& args) {
  SynthAppleTtsCommand command;
  command.reqId = args.int64Number("reqId").value_or(command.reqId);
  command.text = args.string("text").value_or("");
  command.rate = args.doubleNumber("rate").value_or(command.rate);
  return command;
}

HostCommand playTtsClip(const CommandArguments& args) {
  PlayTtsClipCommand command;
  command.clipId = args.int64Number("clipId").value_or(command.clipId);
  command.lane = args.string("lane").value_or(command.lane);
  command.volume = args.doubleNumber("volume").value_or(command.volume);
  command.flush = args.boolean("flush").value_or(command.flush);
  command.duckOthers = args.boolean("duckOthers").value_or(command.duckOthers);
  command.b64 = args.string("b64").value_or("");
  return command;
}

HostCommand stopTts(const CommandArguments& args) {
  // An empty string stands for "not given" in both fields; stopTtsAction reads two empty strings
  // as a request to stop all lanes.
  return StopTtsCommand{args.string("lane").value_or(""), args.string("excludeLane").value_or("")};
}

HostCommand setDisplayAwake(const CommandArguments& args) {
  SetDisplayAwakeCommand command;
  command.level = args.int64Number("level").value_or(command.level);
  command.reason = args.string("reason").value_or(command.reason);
  return command;
}

// Gives commands without arguments the same signature as the other parsers, so that they fit in
// the table. Any arguments sent along are ignored.
template <typename Command>
HostCommand withoutKeys(const CommandArguments&) {
  return Command{};
}

using Parser = HostCommand (*)(const CommandArguments&);

// The command table, in the order of comparison.
constexpr std::array<std::pair<std::string_view, Parser>, 27> kCommandTable{{
    {"show_subtitle", showSubtitle},
    {"clear_subtitle", withoutKeys<ClearSubtitleCommand>},
    {"hide_subtitle", withoutKeys<HideSubtitleCommand>},
    {"config_overlay", configOverlay},
    {"set_drag_mode", setDragMode},
    {"set_roi_guide", setRoiGuide},
    {"flash_roi_guide", flashRoiGuide},
    {"select_roi", selectRoi},
    {"show_quick_popup", showQuickPopup},
    {"hide_quick_popup", withoutKeys<HideQuickPopupCommand>},
    {"open_ps5_player", openPs5Player},
    {"set_player_sharpness", setPlayerSharpness},
    {"open_roi_calibrator", withoutKeys<OpenRoiCalibratorCommand>},
    {"close_ps5_player", withoutKeys<ClosePs5PlayerCommand>},
    {"open_path", openPath},
    {"save_file_panel", saveFilePanel},
    {"show_menu_overlay", showMenuOverlay},
    {"hide_menu_overlay", withoutKeys<HideMenuOverlayCommand>},
    {"show_screen_ar", showScreenAr},
    {"hide_screen_ar", withoutKeys<HideScreenArCommand>},
    {"set_external_screen_ar_bounds", setExternalScreenArBounds},
    {"update_hotkeys", updateHotkeys},
    {"synth_apple_tts", synthAppleTts},
    {"play_tts_clip", playTtsClip},
    {"stop_tts", stopTts},
    {"set_display_awake", setDisplayAwake},
    {"quit", withoutKeys<QuitCommand>},
}};

}  // namespace

std::optional<HostCommand> parseHostCommand(std::string_view name, const json& arguments) {
  const CommandArguments args(arguments);
  // The names are compared exactly, including case, and the first match wins. A new command needs
  // its entry here and a raised array size.
  for (const auto& [commandName, parse] : kCommandTable) {
    if (commandName == name) return parse(args);
  }
  return std::nullopt;
}

// Converts the elements in order and skips incomplete ones without dropping the rest. Repeated ids
// or combinations are kept as they come.
std::vector<HotKeyBinding> hotKeyBindingsFromObjects(const std::vector<json>& elements) {
  std::vector<HotKeyBinding> bindings;
  for (const json& element : elements) {
    const CommandArguments member(element);
    const auto id = member.uint32Number("id");
    const auto keyCode = member.uint32Number("keyCode");
    const auto modifiers = member.uint32Number("modifiers");
    // The test asks whether the values are present, not whether they are nonzero. Key code 100
    // with modifiers 0 is accepted, but the same element without a modifiers key is skipped.
    if (id && keyCode && modifiers) bindings.push_back({*id, *keyCode, *modifiers});
  }
  return bindings;
}

// Picks one target in a fixed order: clear wins over a window id, and a window id wins over a
// rectangle. The empty action results both from clear and from arguments that name no usable
// target.
ExternalBoundsAction externalBoundsAction(const SetExternalScreenArBoundsCommand& command) {
  if (command.clear) return {};
  if (command.windowId != 0) return {command.windowId, std::nullopt};
  // A rectangle needs all four values and a size of at least 200 by 120. A width of 200 with a
  // height of 120 passes, while 199 by 500 gives the empty action. The position has no limits, so
  // negative coordinates are accepted.
  if (command.x && command.y && command.w && command.h && *command.w >= 200 && *command.h >= 120) {
    return {0, platform::Rect{*command.x, *command.y, *command.w, *command.h}};
  }
  return {};
}

// A named lane takes precedence: with both lane and excludeLane set, the exclusion is ignored and
// just the named lane is stopped.
StopTtsAction stopTtsAction(const StopTtsCommand& command) {
  if (!command.lane.empty()) return {StopTtsAction::Kind::lane, command.lane};
  if (!command.excludeLane.empty()) return {StopTtsAction::Kind::allExceptLane, command.excludeLane};
  return {StopTtsAction::Kind::all, ""};
}

}  // namespace shell
