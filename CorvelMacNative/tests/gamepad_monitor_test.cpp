// The gamepad monitor over the controller model: which controller it reports, the button bits,
// the stick and trigger arithmetic, when a change is reported, the L3 + R3 chord and what
// happens when controllers go away.
#include "CorvelMacNative/daemon/devices/gamepad_monitor.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "CorvelMacNative/platform/api/controllers/game_controllers_model.h"
#include "CorvelMacNative/tests/gamepad_events.h"

namespace {

using namespace std::chrono_literals;
using gamepad_test::chord;
using gamepad_test::Events;
using gamepad_test::eventsOf;
using gamepad_test::state;
using platform::ExtendedGamepadValues;
using platform::GamepadKind;
namespace bit = devices::gamepad_button;

// Virtual time whose wall clock can be set apart from the monotonic line.
class JumpingWallClock final : public platform::Clock {
 public:
  platform::MonotonicTime now() const override { return base.now(); }
  // Only the wall time is shifted. Waiting and now() go straight to the base clock, so a jump here
  // never moves a timer.
  platform::WallTime wallNow() const override { return base.wallNow() + wallOffset.load(); }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 platform::MonotonicTime deadline, const std::function<bool()>& ready) override {
    return base.waitUntil(lock, cv, deadline, ready);
  }

  platform::VirtualClock base;
  // Atomic because the test changes it while the monitor may be reading the clock on another
  // thread.
  std::atomic<platform::Duration> wallOffset{platform::Duration::zero()};
};

// An axis value that scaleStick turns into `target`.
float axisFor(int target) {
  if (target == 0) return 0;
  // Undoes the scaling: the dead zone of 0.05 plus the target's share of the remaining 0.95. A
  // target of 2500 gives about 0.1225, and 32767 gives 1.
  float value = std::copysign(0.05f + std::fabs(target) / 32767.0f * 0.95f, static_cast<float>(target));
  // Rounding can leave the result one off, so the value moves to neighbouring floats until it
  // fits. The 2 and -2 only give nextafter a direction, and the 64 steps keep the loop finite; a
  // miss fails the check below.
  for (int step = 0; step < 64 && devices::scaleStick(value, false) != target; ++step) {
    value = std::nextafter(value, devices::scaleStick(value, false) < target ? 2.0f : -2.0f);
  }
  EXPECT_EQ(devices::scaleStick(value, false), target);
  return value;
}

ExtendedGamepadValues resting(GamepadKind kind = GamepadKind::dualSense) {
  return platform::restingValues(kind);
}

class GamepadMonitorTest : public ::testing::Test {
 protected:
  // Starts the monitor with its output captured and dropped, so each test sees only the events it
  // causes itself.
  GamepadMonitorTest() {
    eventsOf([&] {
      monitor->start();
      settle();
    });
  }

  // Everything handed to the gamepad queue so far has run.
  void settle() {
    // The queue is serial and runs its jobs in order, so waiting for an empty job means waiting
    // for all those queued before it.
    monitor->gamepadQueue->sync([] {});
  }

  // Settling happens inside the capture; otherwise events written from the gamepad queue could
  // come too late to be collected.
  Events run(const std::function<void()>& action) {
    return eventsOf([&] {
      action();
      settle();
    });
  }

  Events set(const std::shared_ptr<platform::ModelGameController>& pad, const ExtendedGamepadValues& values) {
    return run([&] { pad->setValues(values); });
  }

  // Connects a controller and lets the monitor take it in; what that reports is left out.
  std::shared_ptr<platform::ModelGameController> connect(GamepadKind kind,
                                                         std::optional<ExtendedGamepadValues> profile) {
    std::shared_ptr<platform::ModelGameController> pad;
    run([&] { pad = controllers.connect(kind, std::move(profile)); });
    return pad;
  }

  // Lets the safety timer sample for `span`.
  Events wait(platform::Duration span) {
    return run([&] {
      // Time moves in steps of at most 50 ms, with the queue drained after each, so the samples
      // are spread over the span and do not all see its end.
      for (auto left = span; left > platform::Duration::zero(); left -= 50ms) {
        clock.base.advance(std::min<platform::Duration>(left, 50ms));
        settle();
      }
    });
  }

  JumpingWallClock clock;
  platform::ModelGameControllers controllers;
  // Declared last and so destroyed first, while the controllers and the clock it was given still
  // exist.
  std::unique_ptr<devices::MacGamepadMonitor> monitor =
      std::make_unique<devices::MacGamepadMonitor>(controllers, clock);
};

TEST(ScaleStick, DeadZoneStretchAndDirection) {
  struct Case {
    float value;
    bool invert;
    int expected;
  };
  // The dead zone includes 0.05 itself. Both ends reach 32767 in size, never -32768, so inverting
  // cannot overflow. Values beyond 1 are cut to the end, and NaN counts as centred.
  const Case cases[] = {
      {0.04f, false, 0},    {0.05f, false, 0},      {-0.05f, true, 0},
      {1.0f, false, 32767}, {-1.0f, false, -32767}, {1.0f, true, -32767},
      {-1.0f, true, 32767}, {1.5f, false, 32767},   {std::numeric_limits<float>::quiet_NaN(), false, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(devices::scaleStick(c.value, c.invert), c.expected) << c.value;
}

TEST_F(GamepadMonitorTest, StartTurnsOnBackgroundEventsAndTakesControllersToTheGamepadQueue) {
  EXPECT_TRUE(controllers.shouldMonitorBackgroundEvents());
  // The timer waits for a first controller; with none connected there is nothing to sample.
  EXPECT_FALSE(monitor->hasSafetyTimer());
  std::shared_ptr<platform::ModelGameController> pad;
  // A resting pad is reported once as all zero: nothing was sent before.
  EXPECT_EQ(run([&] { pad = controllers.connect(GamepadKind::dualSense, resting()); }), Events{state(0)});
  // Value changes arrive on the monitor's own queue, which is what lets settle() wait for them.
  EXPECT_EQ(pad->handlerQueue(), monitor->gamepadQueue);
  EXPECT_TRUE(pad->hasValueChangedHandler());
  EXPECT_TRUE(monitor->hasSafetyTimer());
}

TEST_F(GamepadMonitorTest, ReportsFullUpAsNegativeYAndSmallStickMovesByTheirSize) {
  auto pad = connect(GamepadKind::dualSense, resting());
  settle();
  auto values = resting();
  values.leftThumbstickY = 1.0f;  // fully up
  values.rightThumbstickX = -1.0f;
  EXPECT_EQ(set(pad, values), Events{state(0, 0, 0, 0, -32767, -32767, 0)});

  // A move of 15 is dropped and one of 16 is reported. Reaching or leaving exactly 0 is reported
  // at any size, so a released stick never stays slightly off centre for the host.
  struct Step {
    int from, to;
    bool reported;
  };
  const Step steps[] = {
      {1000, 1015, false}, {1000, 1016, true}, {10, 0, true}, {0, 3, true}, {-1000, -985, false}};
  for (const Step& step : steps) {
    values = resting();
    values.leftThumbstickX = axisFor(step.from);
    set(pad, values);
    values.leftThumbstickX = axisFor(step.to);
    const Events expected = step.reported ? Events{state(0, 0, 0, step.to)} : Events{};
    EXPECT_EQ(set(pad, values), expected) << step.from << " -> " << step.to;
  }
}

TEST_F(GamepadMonitorTest, ReportsTheActiveControllerElseTheFirstWithAProfile) {
  // Connected first but without a profile, so it must be passed over in favour of the next one.
  auto bare = connect(GamepadKind::other, std::nullopt);
  auto first = connect(GamepadKind::dualShock, resting(GamepadKind::dualShock));
  auto second = connect(GamepadKind::dualSense, resting());
  settle();

  auto firstValues = resting(GamepadKind::dualShock);
  // Being reported and being in use are separate tests: 2000 is a change worth sending, yet below
  // the 2501 needed to count as in use.
  firstValues.leftThumbstickX = axisFor(2000);  // moved, but not enough to count as in use
  EXPECT_EQ(set(first, firstValues), Events{state(0, 0, 0, 2000)});

  struct Case {
    const char* what;
    std::function<void(ExtendedGamepadValues&)> change;
    Events expected;
  };
  // The rows build on each other, since an event appears only when the report differs from the
  // last one sent; keep their order. A trigger at 0.04 gives 0.04 * 255 = 10.2, so 10 and idle,
  // while 0.045 gives 11.475, so 11 and in use. The stick is pushed down, and inversion makes that
  // a positive 2501.
  const Case cases[] = {
      {"button held on the second", [](auto& v) { v.buttonA = true; }, {state(bit::a)}},
      {"both idle: the first again", [](auto&) {}, {state(0, 0, 0, 2000)}},
      {"trigger at 10 is idle", [](auto& v) { v.leftTrigger = 0.04f; }, {}},
      {"trigger at 11 is in use", [](auto& v) { v.leftTrigger = 0.045f; }, {state(0, 11)}},
      {"stick at 2500 is idle", [](auto& v) { v.rightThumbstickY = -axisFor(2500); }, {state(0, 0, 0, 2000)}},
      {"stick at 2501 is in use",
       [](auto& v) { v.rightThumbstickY = -axisFor(2501); },
       {state(0, 0, 0, 0, 0, 0, 2501)}},
  };
  for (const Case& c : cases) {
    auto values = resting();
    c.change(values);
    EXPECT_EQ(set(second, values), c.expected) << c.what;
  }
}

TEST_F(GamepadMonitorTest, ButtonBits) {
  using Press = void (*)(ExtendedGamepadValues&);
  struct Case {
    GamepadKind kind;
    Press press;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {GamepadKind::other, [](auto& v) { v.buttonA = true; }, bit::a},
      {GamepadKind::other, [](auto& v) { v.buttonB = true; }, bit::b},
      {GamepadKind::other, [](auto& v) { v.buttonX = true; }, bit::x},
      {GamepadKind::other, [](auto& v) { v.buttonY = true; }, bit::y},
      {GamepadKind::other, [](auto& v) { v.dpadLeft = v.dpadUp = true; }, bit::dpadLeft | bit::dpadUp},
      {GamepadKind::other, [](auto& v) { v.dpadRight = v.dpadDown = true; }, bit::dpadRight | bit::dpadDown},
      {GamepadKind::other, [](auto& v) { v.leftShoulder = v.rightShoulder = true; },
       bit::leftShoulder | bit::rightShoulder},
      {GamepadKind::other, [](auto& v) { v.buttonMenu = true; }, bit::menu},
      {GamepadKind::other, [](auto& v) { v.buttonOptions = v.buttonHome = true; }, bit::options | bit::home},
      {GamepadKind::other, [](auto& v) { v.leftThumbstickButton = true; }, bit::l3},
      {GamepadKind::other, [](auto& v) { v.rightThumbstickButton = true; }, bit::r3},
      {GamepadKind::dualSense, [](auto& v) { v.touchpadButton = true; }, bit::touchpad},
      {GamepadKind::dualShock, [](auto& v) { v.touchpadButton = true; }, bit::touchpad},
      // Another pad's touchpad is not the console's.
      {GamepadKind::other, [](auto& v) { v.touchpadButton = v.buttonA = true; }, bit::a},
      // Absent optional buttons set nothing.
      {GamepadKind::dualSense,
       [](auto& v) {
         // An empty optional stands for a button the controller does not have, which is different
         // from one that is not pressed.
         v.buttonOptions = v.buttonHome = v.leftThumbstickButton = v.rightThumbstickButton =
             v.touchpadButton = std::nullopt;
         v.buttonY = true;
       },
       bit::y},
  };
  for (const Case& c : cases) {
    auto pad = connect(c.kind, resting(c.kind));
    auto values = resting(c.kind);
    c.press(values);
    const Events events = set(pad, values);
    ASSERT_EQ(events.size(), 1u) << c.bits;
    EXPECT_EQ(events[0]["buttons"], c.bits);
    set(pad, resting(c.kind));
    // Each row needs its pad gone; a pad left behind would be the first with a profile and could
    // be reported in place of the next one.
    run([&] { controllers.disconnect(pad); });
  }
}

TEST_F(GamepadMonitorTest, OneChordPerHoldAndNoneWithinTheInterval) {
  auto pad = connect(GamepadKind::dualSense, resting());
  settle();
  auto held = resting();
  held.leftThumbstickButton = held.rightThumbstickButton = true;
  auto leftOnly = resting();
  leftOnly.leftThumbstickButton = true;

  EXPECT_EQ(set(pad, leftOnly), Events{state(bit::l3)});
  // The chord is written before the state that contains both buttons.
  EXPECT_EQ(set(pad, held), (Events{chord(), state(bit::l3 | bit::r3)}));
  EXPECT_EQ(wait(1s), Events{});  // held across many samples
  // Letting go of one of the two buttons is enough to end the hold.
  EXPECT_EQ(set(pad, leftOnly), Events{state(bit::l3)});
  clock.base.advance(100ms);
  // Pressed again 1.1 s after the last chord but straight after release: another chord.
  EXPECT_EQ(set(pad, held), (Events{chord(), state(bit::l3 | bit::r3)}));
  set(pad, leftOnly);
  // The wait counts from the last chord sent. The press refused at 0.6 s does not restart it, so
  // 50 ms more is enough, and exactly 0.65 s is accepted.
  wait(600ms);
  EXPECT_EQ(set(pad, held), Events{state(bit::l3 | bit::r3)});  // 0.6 s: too soon
  set(pad, leftOnly);
  wait(50ms);
  EXPECT_EQ(set(pad, held), (Events{chord(), state(bit::l3 | bit::r3)}));  // 0.65 s
}

TEST_F(GamepadMonitorTest, ChordIntervalIgnoresWallClockJumps) {
  auto pad = connect(GamepadKind::dualSense, resting());
  settle();
  auto held = resting();
  held.leftThumbstickButton = held.rightThumbstickButton = true;
  auto released = resting();

  EXPECT_EQ(set(pad, held).front(), chord());
  set(pad, released);
  // Measured by the wall clock, the time since the last chord would now be negative and the next
  // one would be held back. By monotonic time 0.7 s have passed.
  clock.wallOffset = std::chrono::hours(-1);  // the wall clock is set back
  wait(700ms);
  EXPECT_EQ(set(pad, held).front(), chord());
  set(pad, released);
  // The wall clock leaps two hours while no monotonic time passes, so the interval is still
  // running and only the state is sent.
  clock.wallOffset = std::chrono::hours(1);  // and then forward
  EXPECT_EQ(set(pad, held), Events{state(bit::l3 | bit::r3)});
}

TEST_F(GamepadMonitorTest, LastDisconnectSendsOneZeroStateAndStopsTheTimer) {
  auto pad = connect(GamepadKind::dualSense, resting());
  auto values = resting();
  values.buttonB = true;
  values.rightTrigger = 1;
  set(pad, values);
  // Without this state the host would go on seeing the button and the trigger as held.
  EXPECT_EQ(run([&] { controllers.disconnect(pad); }), Events{state(0)});
  EXPECT_FALSE(monitor->hasSafetyTimer());
  EXPECT_EQ(wait(1s), Events{});

  // Already all zero: nothing more.
  pad = connect(GamepadKind::dualSense, resting());
  // The last state sent was already zero, so the disconnect has nothing to correct.
  EXPECT_EQ(run([&] { controllers.disconnect(pad); }), Events{});

  // A new controller's first move is a change again.
  pad = connect(GamepadKind::dualSense, resting());
  values = resting();
  values.dpadDown = true;
  EXPECT_EQ(set(pad, values), Events{state(bit::dpadDown)});
}

TEST_F(GamepadMonitorTest, ControllersWithoutAProfileReportNothingAndReleaseWhatWasHeld) {
  auto bare = connect(GamepadKind::other, std::nullopt);
  EXPECT_EQ(wait(500ms), Events{});
  // The timer follows the presence of controllers, not of profiles, and keeps running with only
  // this one connected.
  EXPECT_TRUE(monitor->hasSafetyTimer());

  auto pad = connect(GamepadKind::dualSense, resting());
  auto values = resting();
  values.leftShoulder = true;
  values.leftThumbstickX = 1;
  EXPECT_EQ(set(pad, values), Events{state(bit::leftShoulder, 0, 0, 32767)});
  // The pad in use goes; the one left has no profile: the host must not keep L1 and the stick.
  EXPECT_EQ(run([&] { controllers.disconnect(pad); }), Events{state(0)});
  EXPECT_EQ(wait(500ms), Events{});
  EXPECT_TRUE(monitor->hasSafetyTimer());
}

TEST_F(GamepadMonitorTest, NothingRunsOnceTheMonitorIsGone) {
  auto pad = connect(GamepadKind::dualSense, resting());
  settle();
  // Taken before the monitor goes, both to keep the queue alive and to be able to drain it
  // afterwards.
  const std::shared_ptr<platform::Queue> queue = pad->handlerQueue();
  monitor.reset();
  auto values = resting();
  values.buttonA = true;
  EXPECT_EQ(eventsOf([&] {
              pad->setValues(values);
              controllers.disconnect(pad);
              // Draining inside the capture gives a late handler its chance to run, so the empty
              // result shows that none wrote anything.
              static_cast<platform::SerialQueue&>(*queue).sync([] {});
            }),
            Events{});
}

}  // namespace
