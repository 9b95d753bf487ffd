/*
 * Turns a command name and its JSON arguments into a typed command record. parseHostCommand finds
 * the name in a table and calls the matching parser, which usually lists its keys as Key entries
 * that readKeys applies over the record's defaults. Bad or missing arguments therefore do not
 * reject a command; only an unknown name does. Nested lists go through the FromObjects functions,
 * and the two action functions at the end decide what a parsed record with competing fields asks
 * for.
 */
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "CorvelMacNative/daemon/commands/command_arguments.h"
#include "CorvelMacNative/daemon/commands/host_commands.h"

namespace commands {
namespace {

using json = nlohmann::json;
using A = CommandArguments;

// One key of a command: its name, the reader of its kind and the record field it fills.
template <typename Record, typename Field>
struct Key {
  std::string_view name;
  // The reader's result type must match the field's type exactly, since both deduce the same
  // Field. Fields that are themselves optional cannot be listed this way and are assigned directly
  // by the parsers.
  std::optional<Field> (A::*read)(std::string_view) const;
  Field Record::*field;
};
// Lets the parsers write Key{...} without template arguments: Record and Field follow from the two
// member pointers.
template <typename Record, typename Field>
Key(std::string_view, std::optional<Field> (A::*)(std::string_view) const, Field Record::*)
    -> Key<Record, Field>;

// When the reader gives nothing, the field is left untouched, so calling this on a partly filled
// record keeps what is already there.
template <typename Record, typename Field>
void fill(Record& record, const A& args, const Key<Record, Field>& key) {
  if (auto value = (args.*key.read)(key.name)) record.*key.field = std::move(*value);
}

// A record with each key that has a usable value filled in; the other fields keep the record's
// defaults, which are written only in the records.
template <typename Record, typename... Fields>
Record readKeys(const A& args, const Key<Record, Fields>&... keys) {
  // Starts from the record's own defaults, then applies the keys from left to right.
  Record record;
  (fill(record, args, keys), ...);
  return record;
}

using R = FractionRegion;

// Region keys "x", "y", "w", "h" as reals over the default region.
FractionRegion regionOf(const A& args) {
  return readKeys(args, Key{"x", &A::real, &R::x}, Key{"y", &A::real, &R::y}, Key{"w", &A::real, &R::w},
                  Key{"h", &A::real, &R::h});
}

HostCommand showSubtitle(const A& args) {
  using C = ShowSubtitleCommand;
  // The sequence number is read leniently, so 5.7 gives 5 and true gives 1, while a negative
  // number leaves the default.
  return readKeys(args, Key{"seq", &A::uint64Number, &C::seq}, Key{"speaker", &A::string, &C::speaker},
                  Key{"vi", &A::string, &C::vi}, Key{"en", &A::string, &C::en},
                  Key{"dragMode", &A::boolean, &C::dragMode});
}

HostCommand configOverlay(const A& args) {
  using C = ConfigOverlayCommand;
  // The integer keys are strict: 2.0 is accepted as 2, but 2.5 leaves the default instead of being
  // truncated. Values are not limited to a meaningful range here.
  return readKeys(
      args, Key{"displayMode", &A::integer, &C::displayMode}, Key{"coverStyle", &A::integer, &C::coverStyle},
      Key{"visualStyle", &A::integer, &C::visualStyle}, Key{"speakerLayout", &A::integer, &C::speakerLayout},
      Key{"speakerColor", &A::string, &C::speakerColor}, Key{"fontSize", &A::real, &C::fontSize},
      Key{"bgOpacity", &A::real, &C::bgOpacity}, Key{"showEnglish", &A::boolean, &C::showEnglish},
      Key{"anchorX", &A::real, &C::anchorX}, Key{"anchorY", &A::real, &C::anchorY},
      Key{"autoAlignBottom", &A::boolean, &C::autoAlignBottom},
      Key{"bottomMarginPx", &A::integer, &C::bottomMarginPx},
      Key{"scrollLines", &A::integer, &C::scrollLines},
      Key{"historyScaleStep", &A::integer, &C::historyScaleStep},
      Key{"historyFadeStep", &A::integer, &C::historyFadeStep}, Key{"roiX", &A::real, &C::roiX},
      Key{"roiY", &A::real, &C::roiY}, Key{"roiW", &A::real, &C::roiW}, Key{"roiH", &A::real, &C::roiH});
}

HostCommand setDragMode(const A& args) {
  using C = SetDragModeCommand;
  return readKeys(args, Key{"enabled", &A::boolean, &C::enabled});
}

HostCommand setRoiGuide(const A& args) {
  using C = SetRoiGuideCommand;
  C command = readKeys(args, Key{"visible", &A::boolean, &C::visible});
  command.region = regionOf(args);
  // Assigned directly so that a missing label stays distinguishable from an empty one. In
  // flashRoiGuide the label is a plain string with a default.
  command.label = args.string("label");
  return command;
}

HostCommand flashRoiGuide(const A& args) {
  using C = FlashRoiGuideCommand;
  C command =
      readKeys(args, Key{"durationMs", &A::integer, &C::durationMs}, Key{"label", &A::string, &C::label});
  command.region = regionOf(args);
  return command;
}

HostCommand selectRoi(const A& args) {
  using C = SelectRoiCommand;
  C command = readKeys(args, Key{"purpose", &A::string, &C::purpose},
                       Key{"targetWindowId", &A::uint32Number, &C::targetWindowId},
                       Key{"fromStudioUi", &A::boolean, &C::fromStudioUi},
                       Key{"preferPs5Player", &A::boolean, &C::preferPs5Player});
  // This key is read only when the preference before it is true; otherwise it is ignored and the
  // field keeps its default.
  if (command.preferPs5Player)
    fill(command, args, Key{"autoOpenPs5Player", &A::boolean, &C::autoOpenPs5Player});
  // The current region needs all four numbers. Unlike in regionOf, a missing one is not replaced
  // by a default: an object with only x, y and w leaves currentRoi as it was.
  if (const auto current = args.object("currentRoi")) {
    const auto x = current->real("x"), y = current->real("y"), w = current->real("w"), h = current->real("h");
    if (x && y && w && h) command.currentRoi = FractionRegion{*x, *y, *w, *h};
  }
  return command;
}

HostCommand showQuickPopup(const A& args) {
  using C = ShowQuickPopupCommand;
  return readKeys(args, Key{"vi", &A::string, &C::vi}, Key{"x", &A::real, &C::x}, Key{"y", &A::real, &C::y});
}

// The value goes into the record as read, so a missing or unusable number stays nothing and is not
// replaced by a default here.
HostCommand openPs5Player(const A& args) { return OpenPs5PlayerCommand{args.int64Number("sharpness")}; }

HostCommand setPlayerSharpness(const A& args) { return SetPlayerSharpnessCommand{args.int64Number("level")}; }

HostCommand openPath(const A& args) {
  using C = OpenPathCommand;
  return readKeys(args, Key{"path", &A::string, &C::path});
}

HostCommand saveFilePanel(const A& args) {
  using C = SaveFilePanelCommand;
  return readKeys(args, Key{"reqId", &A::int64Number, &C::reqId},
                  Key{"defaultName", &A::string, &C::defaultName}, Key{"title", &A::string, &C::title},
                  Key{"directory", &A::string, &C::directory});
}

HostCommand showMenuOverlay(const A& args) {
  // A missing list, or one with an element that is not an object, is treated as empty; the command
  // is still produced, just without boxes.
  return ShowMenuOverlayCommand{menuBoxesFromObjects(args.objects("boxes").value_or(std::vector<json>{}))};
}

// Surfaces fall back to an empty list as the boxes do, while excludeCapture stays unset when it is
// absent or not a boolean.
HostCommand showScreenAr(const A& args) {
  return ShowScreenArCommand{
      screenArSurfacesFromObjects(args.objects("surfaces").value_or(std::vector<json>{})),
      args.boolean("excludeCapture")};
}

HostCommand setExternalScreenArBounds(const A& args) {
  using C = SetExternalScreenArBoundsCommand;
  C command =
      readKeys(args, Key{"clear", &A::boolean, &C::clear}, Key{"windowId", &A::uint32Number, &C::windowId});
  // The bounds stay optional so that externalBoundsAction can tell whether all four were given.
  // They are read as numbers, so true and false count as 1 and 0.
  command.x = args.doubleNumber("x");
  command.y = args.doubleNumber("y");
  command.w = args.doubleNumber("w");
  command.h = args.doubleNumber("h");
  return command;
}

// An absent or malformed list gives a command with no bindings, not a rejected one.
HostCommand updateHotkeys(const A& args) {
  return UpdateHotkeysCommand{
      hotKeyBindingsFromObjects(args.objects("bindings").value_or(std::vector<json>{}))};
}

HostCommand synthAppleTts(const A& args) {
  using C = SynthAppleTtsCommand;
  // Unlike most real-valued keys in this parser, the rate also accepts true and false, as 1 and 0.
  return readKeys(args, Key{"reqId", &A::int64Number, &C::reqId}, Key{"text", &A::string, &C::text},
                  Key{"rate", &A::doubleNumber, &C::rate});
}

HostCommand playTtsClip(const A& args) {
  using C = PlayTtsClipCommand;
  return readKeys(args, Key{"clipId", &A::int64Number, &C::clipId}, Key{"lane", &A::string, &C::lane},
                  Key{"volume", &A::doubleNumber, &C::volume}, Key{"flush", &A::boolean, &C::flush},
                  Key{"duckOthers", &A::boolean, &C::duckOthers}, Key{"b64", &A::string, &C::b64});
}

HostCommand stopTts(const A& args) {
  using C = StopTtsCommand;
  // Both names are stored as given; stopTtsAction settles which one applies when both are present.
  return readKeys(args, Key{"lane", &A::string, &C::lane}, Key{"excludeLane", &A::string, &C::excludeLane});
}

HostCommand setDisplayAwake(const A& args) {
  using C = SetDisplayAwakeCommand;
  return readKeys(args, Key{"level", &A::int64Number, &C::level}, Key{"reason", &A::string, &C::reason});
}

// Serves commands that take no arguments; extra keys are ignored. Being a template, it gives a
// separate function of the Parser type for each record, which the table can point to.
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

// The table is searched in order for an exact match, letter case included. The JSON is only
// referenced during the call, so it must stay alive until this returns.
std::optional<HostCommand> parseHostCommand(std::string_view name, const json& arguments) {
  const CommandArguments args(arguments);
  for (const auto& [commandName, parse] : kCommandTable) {
    if (commandName == name) return parse(args);
  }
  return std::nullopt;
}

// Gives one box per element in the same order, even when an element has no usable keys and the box
// consists of defaults.
std::vector<overlays::MenuOverlayBox> menuBoxesFromObjects(const std::vector<json>& elements) {
  using B = overlays::MenuOverlayBox;
  std::vector<B> boxes;
  boxes.reserve(elements.size());
  for (const json& element : elements) {
    const A box(element);
    boxes.push_back(readKeys(box, Key{"x", &A::real, &B::x}, Key{"y", &A::real, &B::y},
                             Key{"w", &A::real, &B::w}, Key{"h", &A::real, &B::h}));
    // Text and colours are assigned as optionals, so a missing one stays unset.
    boxes.back().vi = box.string("vi");
    boxes.back().bg = box.string("bg");
    boxes.back().fg = box.string("fg");
  }
  return boxes;
}

namespace {

// Reads one block of a surface. The first group of keys has defaults in the record, while the
// geometry and colours below stay unset when they are missing.
overlays::ScreenArBlock screenArBlockFrom(const A& args) {
  using B = overlays::ScreenArBlock;
  B block = readKeys(args, Key{"vi", &A::string, &B::vi}, Key{"kind", &A::saturatedInt, &B::kind},
                     Key{"maxLines", &A::saturatedInt, &B::maxLines},
                     Key{"align", &A::saturatedInt, &B::align}, Key{"bold", &A::boolean, &B::bold});
  // Only the first entry names std::pair; the braced ones after it take its type, so the fields in
  // one list must share one type. That is why numbers and strings have separate loops.
  for (const auto& [key, field] : {std::pair{"x", &B::x},
                                   {"y", &B::y},
                                   {"w", &B::w},
                                   {"h", &B::h},
                                   {"ex", &B::ex},
                                   {"ey", &B::ey},
                                   {"ew", &B::ew},
                                   {"eh", &B::eh},
                                   {"fontH", &B::fontH}})
    block.*field = args.real(key);
  for (const auto& [key, field] :
       {std::pair{"bgTl", &B::bgTl}, {"tr", &B::tr}, {"bgBr", &B::bgBr}, {"bl", &B::bl}, {"fg", &B::fg}})
    block.*field = args.string(key);
  return block;
}

}  // namespace

std::vector<overlays::ScreenArSurface> screenArSurfacesFromObjects(const std::vector<json>& elements) {
  std::vector<overlays::ScreenArSurface> surfaces;
  surfaces.reserve(elements.size());
  for (const json& element : elements) {
    const A args(element);
    using S = overlays::ScreenArSurface;
    // The reference is used only within this pass of the loop, before another surface is added.
    S& surface = surfaces.emplace_back(
        readKeys(args, Key{"kind", &A::saturatedInt, &S::kind}, Key{"isDoc", &A::boolean, &S::isDoc}));
    // A missing or malformed list leaves the blocks unset, while an empty array sets them to an
    // empty list.
    if (const auto blocks = args.objects("blocks")) {
      surface.blocks.emplace();
      surface.blocks->reserve(blocks->size());
      for (const json& block : *blocks) surface.blocks->push_back(screenArBlockFrom(A(block)));
    }
    // The corners count only as exactly eight numbers. With seven or nine, or with an element that
    // is not a number, the quad stays unset and the rest of the surface is still kept.
    if (const auto quad = args.reals("quad"); quad && quad->size() == 8) {
      surface.quad.emplace();
      std::copy(quad->begin(), quad->end(), surface.quad->begin());
    }
    for (const auto& [key, field] :
         {std::pair{"cw", &S::cw}, {"ch", &S::ch}, {"swayX", &S::swayX}, {"swayY", &S::swayY}})
      surface.*field = args.real(key);
  }
  return surfaces;
}

// A binding needs all three numbers. One without a usable modifiers value is left out and the
// others keep their order, so the result can be shorter than the input. Repeated ids are passed on
// unchanged.
std::vector<HotKeyBinding> hotKeyBindingsFromObjects(const std::vector<json>& elements) {
  std::vector<HotKeyBinding> bindings;
  for (const json& element : elements) {
    const CommandArguments member(element);
    const auto id = member.uint32Number("id");
    const auto keyCode = member.uint32Number("keyCode");
    const auto modifiers = member.uint32Number("modifiers");
    if (id && keyCode && modifiers) bindings.push_back({*id, *keyCode, *modifiers});
  }
  return bindings;
}

// Picks one meaning in a fixed order: clear wins over a window id, and a nonzero id wins over
// bounds. Bounds need all four values and at least 200 by 120, so 200 by 120 is accepted and 199
// by 120 is not. Incomplete or too small bounds give the same empty action as clear.
ExternalBoundsAction externalBoundsAction(const SetExternalScreenArBoundsCommand& command) {
  if (command.clear) return {};
  if (command.windowId != 0) return {command.windowId, std::nullopt};
  if (command.x && command.y && command.w && command.h && *command.w >= 200 && *command.h >= 120) {
    return {0, platform::Rect{*command.x, *command.y, *command.w, *command.h}};
  }
  return {};
}

// A named lane takes precedence: with lane "a" and excludeLane "b", only "a" is stopped and the
// exclusion is ignored. With both empty, the action covers all lanes.
StopTtsAction stopTtsAction(const StopTtsCommand& command) {
  if (!command.lane.empty()) return {StopTtsAction::Kind::lane, command.lane};
  if (!command.excludeLane.empty()) return {StopTtsAction::Kind::allExceptLane, command.excludeLane};
  return {StopTtsAction::Kind::all, ""};
}

}  // namespace commands
