// Host command arguments: the key kinds and their defaults, and the records of the command table.
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/daemon/commands/command_arguments.h"
#include "CorvelMacNative/daemon/commands/host_commands.h"

namespace {

using json = nlohmann::json;
using commands::CommandArguments;

// Feeds one command line through the same two steps in each test: the text becomes JSON, then
// parseHostCommand gets the name under "cmd" together with the whole object. The expectations are
// non-fatal, so a line that gives nothing or another command type is reported here with its text,
// and the caller goes on with a default T. One bad parse can therefore show up as several failed
// field checks; the first one, naming the line, is the cause. T must be default constructible for
// this.
template <typename T>
T parsed(const std::string& line) {
  const json object = json::parse(line);
  // at() throws when "cmd" is missing and get throws when it isn't text, so such a line ends the
  // test with an exception instead of a failed expectation.
  const auto command = commands::parseHostCommand(object.at("cmd").get<std::string>(), object);
  EXPECT_TRUE(command.has_value()) << line;
  EXPECT_TRUE(command && std::holds_alternative<T>(*command)) << line;
  return command && std::holds_alternative<T>(*command) ? std::get<T>(*command) : T{};
}

// One value read by every kind; nullopt means "absent: the default applies".
struct KindCase {
  // The JSON text to read. The rows below fill these fields by position, so a kind added or moved
  // here has to be added or moved in each row too.
  const char* value;
  std::optional<std::string> asString;
  std::optional<bool> asBoolean;
  std::optional<std::int64_t> asInteger;
  std::optional<double> asReal;
  // The four Number kinds are more lenient than the ones above: they also take booleans as 0 or 1,
  // and the integer ones cut off a fraction.
  std::optional<std::int64_t> asInt64Number;
  std::optional<std::uint32_t> asUint32Number;
  std::optional<std::uint64_t> asUint64Number;
  std::optional<double> asDoubleNumber;
};

// Separates the strict kinds from the Number kinds. For 1.9, integer gives nothing because of the
// fraction while int64Number gives 1; for true, integer and real give nothing while the Number
// kinds give 1. Text is never turned into a number, even "7".
TEST(CommandArguments, EveryKindAcceptsOnlyItsOwnValues) {
  const std::optional<std::string> noText;
  // The large values sit on the range limits. 4294967295 is the last value uint32Number takes and
  // 4294967296 the first it refuses. 1e19 is above the int64 maximum of about 9.22e18 but below
  // 2^64, so only uint64Number and the two real kinds give it. Out-of-range values are absent, not
  // clamped. -1.9 is absent for the unsigned kinds too, not rounded up to 0.
  const KindCase cases[] = {
      {R"("7")", "7", {}, {}, {}, {}, {}, {}, {}},
      {"true", noText, true, {}, {}, 1, 1u, 1u, 1.0},
      {"false", noText, false, {}, {}, 0, 0u, 0u, 0.0},
      {"null", noText, {}, {}, {}, {}, {}, {}, {}},
      {"3", noText, {}, 3, 3.0, 3, 3u, 3u, 3.0},
      {"3.0", noText, {}, 3, 3.0, 3, 3u, 3u, 3.0},
      {"1.9", noText, {}, {}, 1.9, 1, 1u, 1u, 1.9},
      {"-1.9", noText, {}, {}, -1.9, -1, {}, {}, -1.9},
      {"-5", noText, {}, -5, -5.0, -5, {}, {}, -5.0},
      {"4294967296", noText, {}, 4294967296, 4294967296.0, 4294967296, {}, 4294967296u, 4294967296.0},
      {"4294967295",
       noText,
       {},
       4294967295,
       4294967295.0,
       4294967295,
       4294967295u,
       4294967295u,
       4294967295.0},
      {"18446744073709551615",
       noText,
       {},
       {},
       18446744073709551615.0,
       {},
       {},
       18446744073709551615u,
       18446744073709551615.0},
      {"9223372036854775807",
       noText,
       {},
       9223372036854775807,
       9223372036854775807.0,
       9223372036854775807,
       {},
       9223372036854775807u,
       9223372036854775807.0},
      {"1e19", noText, {}, {}, 1e19, {}, {}, 10000000000000000000u, 1e19},
      {"1e300", noText, {}, {}, 1e300, {}, {}, {}, 1e300},
      {"[]", noText, {}, {}, {}, {}, {}, {}, {}},
      {"{}", noText, {}, {}, {}, {}, {}, {}, {}},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.value);
    const json object = {{"k", json::parse(c.value)}};
    const CommandArguments args(object);
    // Both sides are optionals, so these comparisons check presence as well as the value: an
    // absent result does not equal a present 0, false or empty text.
    EXPECT_EQ(args.string("k"), c.asString);
    EXPECT_EQ(args.boolean("k"), c.asBoolean);
    EXPECT_EQ(args.integer("k"), c.asInteger);
    EXPECT_EQ(args.real("k"), c.asReal);
    EXPECT_EQ(args.int64Number("k"), c.asInt64Number);
    EXPECT_EQ(args.uint32Number("k"), c.asUint32Number);
    EXPECT_EQ(args.uint64Number("k"), c.asUint64Number);
    EXPECT_EQ(args.doubleNumber("k"), c.asDoubleNumber);
    EXPECT_FALSE(args.string("missing"));
  }
}

// objects() is all or nothing: the single 2 in "mixed" voids the whole list, including its valid
// first element. An empty array is a present list of no elements, which callers can tell from an
// absent one. A lone object is not wrapped into a list, and object() in turn refuses an array.
TEST(CommandArguments, ObjectsNeedAnArrayOfObjectsOnly) {
  const json object = json::parse(R"({"good": [{"a": 1}, {}], "mixed": [{"a": 1}, 2], "empty": [],
                                        "single": {"a": 1}, "inner": {"x": 0.25}})");
  const CommandArguments args(object);
  // Fatal on purpose: the next line dereferences the result, which is undefined for an empty
  // optional.
  ASSERT_TRUE(args.objects("good"));
  EXPECT_EQ(args.objects("good")->size(), 2u);
  EXPECT_FALSE(args.objects("mixed"));
  ASSERT_TRUE(args.objects("empty"));
  EXPECT_TRUE(args.objects("empty")->empty());
  EXPECT_FALSE(args.objects("single"));
  ASSERT_TRUE(args.object("inner"));
  EXPECT_EQ(args.object("inner")->real("x"), 0.25);
  EXPECT_FALSE(args.object("good"));
}

TEST(HostCommandTable, NamesMatchExactlyAndUnknownNamesGiveNothing) {
  // The "cmd" inside the object matches no name, yet the names below still parse, so the name
  // argument alone picks the command.
  const json object = {{"cmd", "x"}};
  // Another letter case, a trailing space and an empty name each miss; nothing is trimmed or
  // folded.
  EXPECT_FALSE(commands::parseHostCommand("Quit", object));
  EXPECT_FALSE(commands::parseHostCommand("quit ", object));
  EXPECT_FALSE(commands::parseHostCommand("", object));
  // The order matters: each name's position must equal the index of its alternative in the command
  // variant, from 0 for "show_subtitle" to 26 for "quit". A command inserted in the middle of the
  // variant needs its name at the same place here. The object holds none of the commands' own
  // keys, so this also shows that each command can be built from defaults alone.
  const char* names[] = {"show_subtitle",
                         "clear_subtitle",
                         "hide_subtitle",
                         "config_overlay",
                         "set_drag_mode",
                         "set_roi_guide",
                         "flash_roi_guide",
                         "select_roi",
                         "show_quick_popup",
                         "hide_quick_popup",
                         "open_ps5_player",
                         "set_player_sharpness",
                         "open_roi_calibrator",
                         "close_ps5_player",
                         "open_path",
                         "save_file_panel",
                         "show_menu_overlay",
                         "hide_menu_overlay",
                         "show_screen_ar",
                         "hide_screen_ar",
                         "set_external_screen_ar_bounds",
                         "update_hotkeys",
                         "synth_apple_tts",
                         "play_tts_clip",
                         "stop_tts",
                         "set_display_awake",
                         "quit"};
  std::size_t row = 0;
  for (const char* name : names) {
    const auto command = commands::parseHostCommand(name, object);
    // Stops the test at the first unknown name, since the next line needs a command to read its
    // index from.
    ASSERT_TRUE(command) << name;
    EXPECT_EQ(command->index(), row++) << name;
  }
}

TEST(HostCommandTable, ShowSubtitleWithoutKeysShowsAnEmptyLine) {
  const auto command = parsed<commands::ShowSubtitleCommand>(R"({"cmd":"show_subtitle"})");
  EXPECT_EQ(command.seq, 0u);
  EXPECT_EQ(command.speaker, "");
  EXPECT_EQ(command.vi, "");
  EXPECT_EQ(command.en, "");
  EXPECT_FALSE(command.dragMode);

  // The keys follow different kinds: seq goes through a truncating one, so 12.7 becomes 12, while
  // en and dragMode are strict, so the number 7 leaves the text empty and 1 does not count as
  // true.
  const auto full = parsed<commands::ShowSubtitleCommand>(
      R"({"cmd":"show_subtitle","seq":12.7,"speaker":"Aya","vi":"Xin chào","en":7,"dragMode":1})");
  EXPECT_EQ(full.seq, 12u);
  EXPECT_EQ(full.speaker, "Aya");
  EXPECT_EQ(full.vi, "Xin chào");
  EXPECT_EQ(full.en, "");
  EXPECT_FALSE(full.dragMode);
}

// Keys that are left out take fixed defaults. A sender that wants to change only the font size
// must therefore repeat the other settings, or they go back to these values.
TEST(HostCommandTable, ConfigOverlayBuildsACompleteRecordEveryTime) {
  const auto onlyFont = parsed<commands::ConfigOverlayCommand>(R"({"cmd":"config_overlay","fontSize":30})");
  EXPECT_EQ(onlyFont.fontSize, 30.0);
  EXPECT_EQ(onlyFont.displayMode, 0);
  EXPECT_EQ(onlyFont.speakerColor, "name");
  EXPECT_EQ(onlyFont.bgOpacity, 0.65);
  EXPECT_EQ(onlyFont.anchorY, 0.84);
  EXPECT_EQ(onlyFont.bottomMarginPx, 12);
  EXPECT_EQ(onlyFont.scrollLines, 2);
  EXPECT_EQ(onlyFont.historyScaleStep, 10);
  EXPECT_EQ(onlyFont.historyFadeStep, 20);
  EXPECT_EQ(onlyFont.roiH, 0.19);

  // A value of the wrong kind costs only its own key, which falls back to its default: "30" as
  // text gives 26.0, and true for roiX gives 0.12. displayMode is a strict integer, so 1.5 gives 0
  // and is not cut to 1, whereas 3.0 has no fraction and passes as 3.
  const auto wrongKinds = parsed<commands::ConfigOverlayCommand>(
      R"({"cmd":"config_overlay","fontSize":"30","displayMode":1.5,"showEnglish":1,"scrollLines":3.0,
            "speakerColor":null,"roiX":true})");
  EXPECT_EQ(wrongKinds.fontSize, 26.0);
  EXPECT_EQ(wrongKinds.displayMode, 0);
  EXPECT_FALSE(wrongKinds.showEnglish);
  EXPECT_EQ(wrongKinds.scrollLines, 3);
  EXPECT_EQ(wrongKinds.speakerColor, "name");
  EXPECT_EQ(wrongKinds.roiX, 0.12);
}

TEST(HostCommandTable, RegionAndGuideCommands) {
  const auto guide =
      parsed<commands::SetRoiGuideCommand>(R"({"cmd":"set_roi_guide","visible":true,"w":0.5})");
  EXPECT_TRUE(guide.visible);
  // Each side of the guide's region has its own default, so giving only w keeps 0.12, 0.76 and
  // 0.19 for the others.
  EXPECT_EQ(guide.region, (commands::FractionRegion{0.12, 0.76, 0.5, 0.19}));
  // A missing label stays absent here, while flash_roi_guide below fills in a default text.
  EXPECT_FALSE(guide.label);

  const auto flash =
      parsed<commands::FlashRoiGuideCommand>(R"({"cmd":"flash_roi_guide","durationMs":1500.5})");
  // The duration is a strict integer: 1500.5 is dropped for the default of 2600, not cut to 1500.
  EXPECT_EQ(flash.durationMs, 2600);
  EXPECT_EQ(flash.label, "Vùng phụ đề mới");

  const auto partial = parsed<commands::SelectRoiCommand>(
      R"({"cmd":"select_roi","currentRoi":{"x":0.1,"y":0.2,"w":0.3},"autoOpenPs5Player":true,
            "targetWindowId":-4})");
  // The current region needs all four sides. Without h the whole region is absent, unlike the
  // guide's, where missing sides are filled in.
  EXPECT_FALSE(partial.currentRoi);
  EXPECT_EQ(partial.purpose, "subtitle");
  // A negative id does not wrap round to a large unsigned number; it is out of range and gives 0.
  EXPECT_EQ(partial.targetWindowId, 0u);
  EXPECT_FALSE(partial.preferPs5Player);
  EXPECT_FALSE(partial.autoOpenPs5Player) << "read only when the player is preferred";

  const auto full = parsed<commands::SelectRoiCommand>(
      R"({"cmd":"select_roi","currentRoi":{"x":0.1,"y":0.2,"w":0.3,"h":0.4},"purpose":"menu",
            "targetWindowId":77,"preferPs5Player":true,"autoOpenPs5Player":true,"fromStudioUi":true})");
  EXPECT_EQ(full.currentRoi, (commands::FractionRegion{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(full.purpose, "menu");
  EXPECT_EQ(full.targetWindowId, 77u);
  EXPECT_TRUE(full.preferPs5Player && full.autoOpenPs5Player && full.fromStudioUi);
}

TEST(HostCommandTable, PlayerAndFileCommands) {
  EXPECT_FALSE(parsed<commands::OpenPs5PlayerCommand>(R"({"cmd":"open_ps5_player"})").sharpness);
  // Sharpness is cut towards zero, so 2.9 gives 2, not 3.
  EXPECT_EQ(parsed<commands::OpenPs5PlayerCommand>(R"({"cmd":"open_ps5_player","sharpness":2.9})").sharpness,
            2);
  EXPECT_FALSE(
      parsed<commands::SetPlayerSharpnessCommand>(R"({"cmd":"set_player_sharpness","level":"1"})").level);
  // The level takes a boolean as a number, so true gives 1, while the text "1" above is not
  // converted.
  EXPECT_EQ(
      parsed<commands::SetPlayerSharpnessCommand>(R"({"cmd":"set_player_sharpness","level":true})").level, 1);

  const auto save = parsed<commands::SaveFilePanelCommand>(R"({"cmd":"save_file_panel"})");
  EXPECT_EQ(save.reqId, 0);
  EXPECT_EQ(save.defaultName, "export.txt");
  EXPECT_EQ(save.title, "Lưu tệp");
  EXPECT_EQ(save.directory, "");
  // A path wrapped in an array is not unpacked; it reads as the empty text.
  EXPECT_EQ(parsed<commands::OpenPathCommand>(R"({"cmd":"open_path","path":["/tmp"]})").path, "");
}

// Every element of the list gives a box; each key is read by its own type, and a value of another
// type counts as missing.
TEST(HostCommandTable, MenuBoxesReadEachKeyByItsType) {
  using overlays::MenuOverlayBox;
  // Wraps a JSON list into a full command line, so each case below states only the boxes.
  const auto boxes = [](const std::string& list) {
    return parsed<commands::ShowMenuOverlayCommand>(R"({"cmd":"show_menu_overlay","boxes":)" + list + "}")
        .boxes;
  };
  EXPECT_TRUE(boxes("[{},3]").empty()) << "a list holding a non-object is no list";
  EXPECT_TRUE(boxes(R"({"x":1})").empty());
  // The first box shows that numbers are kept as sent, with y at 2 and h at -1 and no clamping to
  // 0..1. The second has a wrong type under each key, and true for y does not become 1.
  const std::vector<MenuOverlayBox> read = boxes(R"([
      {"x":0.1,"y":2,"w":0.25,"h":-1,"vi":"Chơi","bg":"#ff0000","fg":""},
      {"x":"0.1","y":true,"w":null,"h":[1],"vi":7,"bg":{},"fg":false},
      {}])");
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0], (MenuOverlayBox{0.1, 2, 0.25, -1, "Chơi", "#ff0000", ""}));
  // A box whose keys are all unusable still takes its place in the list, so the boxes after it
  // keep their positions.
  EXPECT_EQ(read[1], MenuOverlayBox{});
  EXPECT_EQ(read[2], MenuOverlayBox{});
}

// Each surface and block key is read by its own type; a value of another type counts as missing.
TEST(HostCommandTable, ScreenArSurfacesReadEachKeyByItsType) {
  using overlays::ScreenArBlock;
  using overlays::ScreenArSurface;
  const auto surfaces = [](const std::string& list) {
    return parsed<commands::ShowScreenArCommand>(R"({"cmd":"show_screen_ar","surfaces":)" + list + "}")
        .surfaces;
  };
  EXPECT_TRUE(surfaces(R"([{},"a"])").empty()) << "a list holding a non-object is no list";

  // Four surfaces: one with its keys filled, one with wrong types, and two whose quad has seven
  // and nine numbers. Whole-number fields cut the fraction towards zero, so kind 1.9 gives 1 and
  // maxLines -2.5 gives -2. An align of 1e12 does not fit an int and is clamped to the int
  // maximum, unlike the readers above, where a number out of range is absent.
  const std::vector<ScreenArSurface> read = surfaces(R"([
      {"kind": 1.9, "isDoc": true, "quad": [0, 0, 1, 0, 1, 1, 0, 1], "cw": 300, "ch": 500, "swayX": 0.01,
       "swayY": -0.02,
       "blocks": [{"vi": "Chào", "x": 0.1, "y": 0.2, "w": 0.3, "h": 0.4, "ex": 0.05, "ey": 0.15, "ew": 0.4,
                   "eh": 0.5, "fontH": 0.03, "kind": 6, "maxLines": -2.5, "align": 1e12, "bold": true,
                   "bgTl": "#000000", "tr": "", "bgBr": "#111111", "bl": "x", "fg": "#FFFFFF"}]},
      {"kind": "1", "isDoc": 1, "quad": [0, 0, 1, 0, 1, 1, 0, "1"], "cw": "300", "swayX": null,
       "blocks": [{"vi": 7, "x": "0.1", "ew": false, "kind": true, "maxLines": null, "bold": 1, "fg": 3}]},
      {"quad": [0, 0, 1, 0, 1, 1, 0], "blocks": [{}, 2]},
      {"quad": [0, 0, 1, 0, 1, 1, 0, 1, 1], "blocks": {}}])");
  ASSERT_EQ(read.size(), 4u);
  // Designated initialisers must follow the order in which the fields are declared, so moving a
  // field of the struct means moving it here.
  const ScreenArBlock block{.vi = "Chào",
                            .x = 0.1,
                            .y = 0.2,
                            .w = 0.3,
                            .h = 0.4,
                            .ex = 0.05,
                            .ey = 0.15,
                            .ew = 0.4,
                            .eh = 0.5,
                            .fontH = 0.03,
                            .kind = 6,
                            .maxLines = -2,
                            .align = std::numeric_limits<int>::max(),
                            .bold = true,
                            .bgTl = "#000000",
                            .tr = "",
                            .bgBr = "#111111",
                            .bl = "x",
                            .fg = "#FFFFFF"};
  EXPECT_EQ(read[0], (ScreenArSurface{.kind = 1,
                                      .isDoc = true,
                                      .blocks = std::vector{block},
                                      .quad = std::array<double, 8>{0, 0, 1, 0, 1, 1, 0, 1},
                                      .cw = 300,
                                      .ch = 500,
                                      .swayX = 0.01,
                                      .swayY = -0.02}));
  // The quad has eight entries, but the last is text, so the whole quad keeps its default. The
  // block survives with default fields, because wrong values inside a block do not make the list
  // invalid.
  EXPECT_EQ(read[1], (ScreenArSurface{.blocks = std::vector{ScreenArBlock{}}}));
  EXPECT_EQ(read[2], ScreenArSurface{}) << "seven numbers, and blocks holding a non-object";
  EXPECT_EQ(read[3], ScreenArSurface{}) << "nine numbers, and blocks that are no list";
}

TEST(HostCommandTable, ScreenArCommands) {
  EXPECT_FALSE(parsed<commands::ShowScreenArCommand>(R"({"cmd":"show_screen_ar"})").excludeCapture);
  EXPECT_EQ(parsed<commands::ShowScreenArCommand>(R"({"cmd":"show_screen_ar","excludeCapture":false})")
                .excludeCapture,
            false);
}

// Shows the order in which externalBoundsAction decides. Clear wins over everything, giving window
// 0 and no bounds. Next, a non-zero window id is used and the bounds are ignored. Otherwise the
// bounds count, if all four numbers are there and the size is at least 200 by 120: 199 or 119.9 is
// refused, exactly 200 by 120 passes. In the last row, -3 reads as no window, and true and false
// become x 1 and y 0.
TEST(HostCommandTable, ExternalBoundsSequence) {
  struct Case {
    const char* line;
    std::uint32_t window;
    std::optional<platform::Rect> bounds;
  };
  const Case cases[] = {
      {R"({"clear":true,"windowId":5,"x":0,"y":0,"w":800,"h":600})", 0, std::nullopt},
      {R"({"windowId":5,"x":0,"y":0,"w":800,"h":600})", 5, std::nullopt},
      {R"({"windowId":0,"x":10,"y":20,"w":800,"h":600})", 0, platform::Rect{10, 20, 800, 600}},
      {R"({"x":10,"y":20,"w":199,"h":600})", 0, std::nullopt},
      {R"({"x":10,"y":20,"w":200,"h":119.9})", 0, std::nullopt},
      {R"({"x":10,"w":800,"h":600})", 0, std::nullopt},
      {R"({"windowId":-3,"x":true,"y":false,"w":200,"h":120})", 0, platform::Rect{1, 0, 200, 120}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    json object = json::parse(c.line);
    // The rows leave out "cmd"; it is added here and the object turned back into text, because
    // parsed takes a line.
    object["cmd"] = "set_external_screen_ar_bounds";
    const auto action =
        commands::externalBoundsAction(parsed<commands::SetExternalScreenArBoundsCommand>(object.dump()));
    EXPECT_EQ(action.targetWindowId, c.window);
    EXPECT_EQ(action.hostBounds, c.bounds);
  }
}

TEST(HostCommandTable, SpeechCommands) {
  const auto clip = parsed<commands::PlayTtsClipCommand>(R"({"cmd":"play_tts_clip"})");
  EXPECT_EQ(clip.lane, "default");
  EXPECT_EQ(clip.volume, 1.0);
  EXPECT_TRUE(clip.duckOthers);
  EXPECT_FALSE(clip.flush);
  EXPECT_EQ(parsed<commands::SynthAppleTtsCommand>(R"({"cmd":"synth_apple_tts","rate":false})").rate, 0.0);

  using Kind = commands::StopTtsAction::Kind;
  // With both keys given, lane wins and excludeLane is ignored.
  const auto lane = commands::stopTtsAction(
      parsed<commands::StopTtsCommand>(R"({"cmd":"stop_tts","lane":"npc","excludeLane":"music"})"));
  EXPECT_EQ(lane.kind, Kind::lane);
  EXPECT_EQ(lane.lane, "npc");
  // An empty lane counts as not given, so excludeLane decides.
  const auto except = commands::stopTtsAction(
      parsed<commands::StopTtsCommand>(R"({"cmd":"stop_tts","lane":"","excludeLane":"music"})"));
  EXPECT_EQ(except.kind, Kind::allExceptLane);
  EXPECT_EQ(except.lane, "music");
  // A lane that isn't text also counts as missing. With no excludeLane either, everything is
  // stopped, so a badly typed lane widens the command instead of cancelling it.
  EXPECT_EQ(commands::stopTtsAction(parsed<commands::StopTtsCommand>(R"({"cmd":"stop_tts","lane":5})")).kind,
            Kind::all);
}

TEST(HostCommandTable, DisplayAwakeLevelAndReason) {
  struct Case {
    const char* line;
    std::int64_t level;
    std::string reason;
  };
  // The level takes booleans and cuts fractions, so true and 1.9 both give 1. Text gives 0, and so
  // does 1e30, which doesn't fit 64 bits and is not clamped to the largest level.
  const Case cases[] = {
      {R"({"cmd":"set_display_awake"})", 0, "Tessavane active game stream"},
      {R"({"cmd":"set_display_awake","level":true})", 1, "Tessavane active game stream"},
      {R"({"cmd":"set_display_awake","level":"2"})", 0, "Tessavane active game stream"},
      {R"({"cmd":"set_display_awake","level":1.9,"reason":"watching"})", 1, "watching"},
      {R"({"cmd":"set_display_awake","level":1e30})", 0, "Tessavane active game stream"},
  };
  for (const Case& c : cases) {
    const auto command = parsed<commands::SetDisplayAwakeCommand>(c.line);
    EXPECT_EQ(command.level, c.level) << c.line;
    EXPECT_EQ(command.reason, c.reason) << c.line;
  }
}

TEST(HostCommandTable, HotKeyBindingList) {
  // A binding needs id, keyCode and modifiers, all readable as numbers in range. Entry 2 lacks
  // modifiers, entry 3 has its key code as text and entry 4 a negative one, so they are dropped,
  // as is the empty entry. In entry 5, 2.7 is cut to 2.
  const auto bindings = parsed<commands::UpdateHotkeysCommand>(R"({"cmd":"update_hotkeys","bindings":[
        {"id":1,"keyCode":15,"modifiers":2048},
        {"id":2,"keyCode":100},
        {},
        {"id":3,"keyCode":"2","modifiers":0},
        {"id":4,"keyCode":-1,"modifiers":0},
        {"id":5,"keyCode":2.7,"modifiers":4096}]})")
                            .bindings;
  // Bad bindings are dropped one by one and the rest keep their order; they don't void the list.
  const std::vector<commands::HotKeyBinding> expected = {{1, 15, 2048}, {5, 2, 4096}};
  EXPECT_EQ(bindings, expected);
  EXPECT_TRUE(parsed<commands::UpdateHotkeysCommand>(R"({"cmd":"update_hotkeys","bindings":{"id":1}})")
                  .bindings.empty());
  EXPECT_TRUE(parsed<commands::UpdateHotkeysCommand>(R"({"cmd":"update_hotkeys"})").bindings.empty());
}

}  // namespace
