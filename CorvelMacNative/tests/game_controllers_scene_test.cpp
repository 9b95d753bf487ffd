// The scene's "gamepads" section: its timeline starts with the first observer, and entries the
// stand-in cannot play are left out.
#include "CorvelMacNative/platform/standin/game_controllers_scene.h"

#include <chrono>

#include <gtest/gtest.h>

#include "CorvelMacNative/platform/api/runloop/main_queue.h"

namespace {

using namespace std::chrono_literals;
using platform::ControllerNotification;
using platform::GamepadKind;

// Steps virtual time past each event and checks the controller list, the values and the
// notification counts. The entries left out have an unknown kind, press a button they lack,
// connect at a negative time, pull a trigger beyond 1 or give a stick as an array. Had one been
// played, the list sizes or the two connects counted at the end would be wrong.
TEST(SceneGameControllers, PlaysTheTimelineFromTheFirstObserverAndLeavesOutBadEntries) {
  platform::VirtualClock clock;
  platform::MainQueue queue(clock);
  platform::SceneGameControllers scene(nlohmann::json::parse(R"([
      {"kind": "dualShock", "lacks": ["buttonHome"], "connectAfterMs": 100, "disconnectAfterMs": 300,
       "states": [{"afterMs": 200, "pressed": ["buttonA", "touchpadButton"],
                   "leftThumbstick": {"x": -1, "y": 0.5}, "rightTrigger": 1}]},
      {"kind": "joycon"},
      {"kind": "other", "lacks": ["buttonHome"], "states": [{"afterMs": 10, "pressed": ["buttonHome"]}]},
      {"kind": "other", "connectAfterMs": -5},
      {"kind": "other", "states": [{"leftTrigger": 2}]},
      {"kind": "other", "states": [{"leftThumbstick": [0, 1]}]},
      {"kind": "other", "extendedGamepad": false, "connectAfterMs": 50}
  ])"),
                                       queue);
  // One second is longer than the whole timeline, so an early start would have used it up.
  queue.runFor(1s);
  EXPECT_TRUE(scene.controllers().empty());  // nothing before the program observes

  int connects = 0, disconnects = 0;
  scene.addObserver(ControllerNotification::didConnect, [&] { ++connects; });
  scene.addObserver(ControllerNotification::didDisconnect, [&] { ++disconnects; });
  queue.runFor(60ms);
  // At 60 ms only the controller due at 50 ms is there, the one without a profile.
  ASSERT_EQ(scene.controllers().size(), 1u);
  EXPECT_EQ(scene.controllers()[0]->extendedGamepad(), std::nullopt);

  queue.runFor(50ms);
  ASSERT_EQ(scene.controllers().size(), 2u);
  const auto pad = scene.controllers()[1];
  EXPECT_EQ(pad->kind(), GamepadKind::dualShock);
  auto expected = platform::restingValues(GamepadKind::dualShock);
  expected.buttonHome = std::nullopt;
  EXPECT_EQ(pad->extendedGamepad(), expected);

  // Now at 210 ms. The state due at 200 counts from the start of the timeline and not from the
  // connection at 100, which would put it at 300.
  queue.runFor(100ms);
  expected.buttonA = true;
  expected.touchpadButton = true;
  expected.leftThumbstickX = -1;
  expected.leftThumbstickY = 0.5;
  expected.rightTrigger = 1;
  EXPECT_EQ(pad->extendedGamepad(), expected);

  queue.runFor(100ms);
  EXPECT_EQ(scene.controllers().size(), 1u);
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(disconnects, 1);
}

}  // namespace
