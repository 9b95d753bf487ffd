// Input scripted by the scene file: how it is read, and that each step reaches the program when
// its number of host commands has run.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/view.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/standin/scene.h"
#include "CorvelMacNative/platform/standin/scripted_input.h"

namespace {

using platform::Point;
using platform::ScriptedInputStep;

std::vector<ScriptedInputStep> parse(const std::string& json) {
  // The parser takes the whole scene object, so callers wrap their steps in a "scriptedInput" key.
  // Text that is not JSON at all throws nlohmann's own parse error here, before the scene parser
  // is reached.
  return platform::parseScriptedInput(nlohmann::json::parse(json));
}

TEST(ScriptedInputScene, StepsAsWritten) {
  // An absent key and an explicit null both mean that nothing is scripted. A value of another
  // kind, such as an object, is an error, as the end of the next test checks.
  EXPECT_TRUE(parse("{}").empty());
  EXPECT_TRUE(parse(R"({"scriptedInput": null})").empty());
  const auto steps = parse(R"({"scriptedInput": [
      {"afterCommands": 3, "drag": {"from": {"x": 200, "y": 150.5}, "to": {"x": -20, "y": 400}}},
      {"keyDown": {"keyCode": 53, "characters": "\u001b", "modifiers": 131072, "otherApplication": true}},
      {"afterCommands": 1, "drag": {"from": {"x": 0, "y": 0}, "to": {"x": 1, "y": 1}, "steps": 1}}]})");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].afterCommands, 3u);
  EXPECT_EQ(steps[0].kind, ScriptedInputStep::Kind::drag);
  EXPECT_EQ(steps[0].from, (Point{200, 150.5}));
  EXPECT_EQ(steps[0].to, (Point{-20, 400}));
  // The first drag leaves out "steps", so 4 is the default; the third gives 1 and keeps it.
  EXPECT_EQ(steps[0].steps, 4);
  // Without "afterCommands" a step is due at count 0, before the first host command.
  EXPECT_EQ(steps[1].afterCommands, 0u);
  EXPECT_EQ(steps[1].kind, ScriptedInputStep::Kind::keyDown);
  EXPECT_EQ(steps[1].keyCode, 53);
  EXPECT_EQ(steps[1].characters, "\x1b");
  EXPECT_EQ(steps[1].modifiers, 131072u);
  EXPECT_TRUE(steps[1].otherApplication);
  EXPECT_EQ(steps[2].steps, 1);
}

TEST(ScriptedInputScene, MalformedEntriesAreNamed) {
  struct Case {
    const char* list;
    const char* error;
  };
  // Each row is the text of one array element, and its error is only a prefix, because the check
  // uses starts_with. The last row has points without x or y and is still refused for "steps"
  // alone, so missing coordinates are accepted while a text coordinate is not.
  const Case cases[] = {
      {R"({"keyDown": 53})", "scriptedInput[0].keyDown: expected an object"},
      {R"([])", "scriptedInput[0]: expected an object"},
      {R"({"afterCommands": 1})", "scriptedInput[0]: expected either \"keyDown\" or \"drag\""},
      {R"({"keyDown": {"keyCode": 53}, "drag": {}})",
       "scriptedInput[0]: expected either \"keyDown\" or \"drag\""},
      {R"({"keyDown": {}})", "scriptedInput[0].keyDown.keyCode: missing"},
      {R"({"keyDown": {"keyCode": 70000}})", "scriptedInput[0].keyDown.keyCode: expected a whole number"},
      {R"({"keyDown": {"keyCode": 5.5}})", "scriptedInput[0].keyDown.keyCode: expected a whole number"},
      {R"({"afterCommands": -1, "keyDown": {"keyCode": 1}})", "scriptedInput[0].afterCommands: expected"},
      {R"({"drag": {"from": {"x": 1, "y": 1}}})", "scriptedInput[0].drag.to: expected"},
      {R"({"drag": {"from": {"x": "1"}, "to": {}}})", "scriptedInput[0].drag.from.x: expected a number"},
      {R"({"drag": {"from": {}, "to": {}, "steps": 0}})", "scriptedInput[0].drag.steps: expected at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    try {
      parse(std::string(R"({"scriptedInput": [)") + c.list + "]}");
      // Reached only when parse returned normally. ADD_FAILURE does not end the test, so the
      // remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const platform::SceneError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(c.error)) << error.what();
    }
  }
  // The list itself must be an array. This error belongs to no element, so only its type is
  // checked.
  EXPECT_THROW(parse(R"({"scriptedInput": {}})"), platform::SceneError);
}

// A view that records the mouse events it takes, in screen points.
struct MouseProbe : platform::View {
  std::vector<std::string> seen;
  using View::View;
  bool record(const char* what, const platform::Event& e) {
    // The casts drop fractions, so the drag below uses whole coordinates at its start, middle and
    // end.
    seen.push_back(std::string(what) + " " + std::to_string(int(e.locationInScreen.x)) + "," +
                   std::to_string(int(e.locationInScreen.y)));
    return true;
  }
  bool mouseDown(const platform::Event& e) override { return record("down", e); }
  bool mouseDragged(const platform::Event& e) override { return record("dragged", e); }
  bool mouseUp(const platform::Event& e) override { return record("up", e); }
};

TEST(ScriptedInput, EachStepGoesOutOnceItsCommandsHaveRun) {
  platform::VirtualClock clock;
  platform::MainQueue queue{clock};
  platform::Application app(queue, {{1, "Screen", {0, 0, 1440, 900}, {0, 0, 1440, 900}, 1}});
  // The window spans x 100 to 500 and y 100 to 400 on the screen and the probe fills it, so the
  // whole drag from 150,120 to 250,220 falls on the probe.
  platform::Window window(app, {100, 100, 400, 300}, platform::style::borderless);
  const auto probe = std::make_shared<MouseProbe>(platform::Rect{0, 0, 400, 300});
  window.setContentView(probe);
  window.orderFront();

  std::vector<std::string> keys;
  app.addLocalMonitor(platform::kAnyEventMask,
                      [&](const platform::Event& e) -> std::optional<platform::Event> {
                        if (e.type == platform::EventType::keyDown)
                          keys.push_back("here " + std::to_string(e.keyCode));
                        // As with AppKit's local monitors, returning the event passes it on. The
                        // mask lets the drag's mouse events through here too, and they must still
                        // reach the probe.
                        return e;
                      });
  app.addGlobalMonitor(platform::kAnyEventMask, [&](const platform::Event& e) {
    if (e.type == platform::EventType::keyDown) keys.push_back("elsewhere " + std::to_string(e.keyCode));
  });

  // The steps are deliberately not in order of their counts: the third is due first, at 0. The
  // first two share count 2, so one call has to send both.
  platform::ScriptedInput script(app, parse(R"({"scriptedInput": [
      {"afterCommands": 2, "drag": {"from": {"x": 150, "y": 120}, "to": {"x": 250, "y": 220}, "steps": 2}},
      {"afterCommands": 2, "keyDown": {"keyCode": 36}},
      {"afterCommands": 0, "keyDown": {"keyCode": 53, "otherApplication": true}},
      {"afterCommands": 5, "keyDown": {"keyCode": 76}}]})"));
  // Count 0 has to be reported as well, or steps due before any command would wait for the first
  // one.
  script.commandsRan(0);
  EXPECT_EQ(keys, (std::vector<std::string>{"elsewhere 53"}));
  script.commandsRan(1);
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_TRUE(probe->seen.empty());
  script.commandsRan(2);
  // With two steps the drag moves in halves: 150 + 100/2 = 200 and 120 + 100/2 = 170, then the end
  // point. The button goes up where the last move ended.
  EXPECT_EQ(probe->seen,
            (std::vector<std::string>{"down 150,120", "dragged 200,170", "dragged 250,220", "up 250,220"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"elsewhere 53", "here 36"}));
  script.commandsRan(2);
  EXPECT_EQ(keys.size(), 2u) << "sent once";
  // The key due at count 5 is still waiting, so the script is not finished.
  EXPECT_FALSE(script.isFinished());
  script.commandsRan(9);  // a count passed over still sends what was due
  EXPECT_EQ(keys.back(), "here 76");
  EXPECT_TRUE(script.isFinished());
}

}  // namespace
