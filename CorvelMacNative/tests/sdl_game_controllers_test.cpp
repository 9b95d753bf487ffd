// The SDL controller backend with no device on the machine: a virtual DualSense attached through
// SDL, pressed and moved through SDL, gives the gamepad monitor the same events as the model.
#include "CorvelMacNative/platform/api/controllers/sdl/sdl_game_controllers.h"

#include <SDL.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/daemon/devices/gamepad_monitor.h"
#include "CorvelMacNative/platform/api/controllers/game_controllers_model.h"
#include "CorvelMacNative/tests/gamepad_events.h"

namespace {

using gamepad_test::Events;
using gamepad_test::eventsOf;

// The pad as SDL's game-controller API reports it: sticks -32768..32767 with y downwards,
// triggers 0..32767.
struct PadInput {
  // The buttons held in this state. One that is not listed is released, because each state
  // replaces the one before it completely.
  std::vector<SDL_GameControllerButton> pressed;
  int leftX = 0, leftY = 0, rightX = 0, rightY = 0;
  int leftTrigger = 0, rightTrigger = 0;
};

// Virtual buttons and axes, in the order SDL maps a virtual game controller's.
constexpr SDL_GameControllerButton kVirtualButtons[] = {
    SDL_CONTROLLER_BUTTON_A,
    SDL_CONTROLLER_BUTTON_B,
    SDL_CONTROLLER_BUTTON_X,
    SDL_CONTROLLER_BUTTON_Y,
    SDL_CONTROLLER_BUTTON_BACK,
    SDL_CONTROLLER_BUTTON_GUIDE,
    SDL_CONTROLLER_BUTTON_START,
    SDL_CONTROLLER_BUTTON_LEFTSTICK,
    SDL_CONTROLLER_BUTTON_RIGHTSTICK,
    SDL_CONTROLLER_BUTTON_LEFTSHOULDER,
    SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
    SDL_CONTROLLER_BUTTON_DPAD_UP,
    SDL_CONTROLLER_BUTTON_DPAD_DOWN,
    SDL_CONTROLLER_BUTTON_DPAD_LEFT,
    SDL_CONTROLLER_BUTTON_DPAD_RIGHT,
    SDL_CONTROLLER_BUTTON_MISC1,
    SDL_CONTROLLER_BUTTON_PADDLE1,
    SDL_CONTROLLER_BUTTON_PADDLE2,
    SDL_CONTROLLER_BUTTON_PADDLE3,
    SDL_CONTROLLER_BUTTON_PADDLE4,
    SDL_CONTROLLER_BUTTON_TOUCHPAD,
};
// The count is 21, and it sizes both the descriptor and its button mask. A button's position in
// the array is its virtual button number, so the touchpad is number 20.
constexpr int kVirtualButtonCount = sizeof kVirtualButtons / sizeof kVirtualButtons[0];

// The same pad for the model, converted as the backend converts SDL's values.
platform::ExtendedGamepadValues modelValues(const PadInput& input) {
  // Fields that are not assigned below keep the resting values of a DualSense.
  auto values = platform::restingValues(platform::GamepadKind::dualSense);
  const auto is = [&](SDL_GameControllerButton button) {
    for (const auto pressed : input.pressed) {
      if (pressed == button) return true;
    }
    return false;
  };
  values.buttonA = is(SDL_CONTROLLER_BUTTON_A);
  values.buttonB = is(SDL_CONTROLLER_BUTTON_B);
  values.buttonX = is(SDL_CONTROLLER_BUTTON_X);
  values.buttonY = is(SDL_CONTROLLER_BUTTON_Y);
  values.dpadLeft = is(SDL_CONTROLLER_BUTTON_DPAD_LEFT);
  values.dpadRight = is(SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
  values.dpadUp = is(SDL_CONTROLLER_BUTTON_DPAD_UP);
  values.dpadDown = is(SDL_CONTROLLER_BUTTON_DPAD_DOWN);
  values.leftShoulder = is(SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
  values.rightShoulder = is(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
  values.buttonMenu = is(SDL_CONTROLLER_BUTTON_START);
  values.buttonOptions = is(SDL_CONTROLLER_BUTTON_BACK);
  values.buttonHome = is(SDL_CONTROLLER_BUTTON_GUIDE);
  values.leftThumbstickButton = is(SDL_CONTROLLER_BUTTON_LEFTSTICK);
  values.rightThumbstickButton = is(SDL_CONTROLLER_BUTTON_RIGHTSTICK);
  values.touchpadButton = is(SDL_CONTROLLER_BUTTON_TOUCHPAD);
  // Dividing by 32767 makes full positive travel exactly 1, but -32768 would give about -1.00003,
  // so the result is held at -1.
  const auto axis = [](int value) { return std::max(static_cast<float>(value) / 32767.0f, -1.0f); };
  values.leftThumbstickX = axis(input.leftX);
  // SDL's y grows downwards and the model's upwards. The sign is turned after the limit is
  // applied: -32768 becomes -1 and then 1, whereas turning it first would give slightly more than
  // 1, which the lower limit does not catch.
  values.leftThumbstickY = -axis(input.leftY);
  values.rightThumbstickX = axis(input.rightX);
  values.rightThumbstickY = -axis(input.rightY);
  // Triggers start at 0, so the same division gives 0 to 1; 16384 becomes about 0.5.
  values.leftTrigger = axis(input.leftTrigger);
  values.rightTrigger = axis(input.rightTrigger);
  return values;
}

// The order matters, since events come from the difference between one state and the next. In the
// fifth row the right stick's y goes from 31000 to 31010, a change of about 0.0003 after
// conversion.
const std::vector<PadInput> kScript = {
    {{SDL_CONTROLLER_BUTTON_LEFTSTICK}},
    {{SDL_CONTROLLER_BUTTON_LEFTSTICK, SDL_CONTROLLER_BUTTON_RIGHTSTICK}},  // the chord
    {{}, 0, -32768},                                                        // left stick fully up
    {{}, 20000, 0, -12000, 31000},
    {{}, 20000, 0, -12000, 31010},  // too small a move
    {{}, 0, 0, 0, 0, 16384, 32767},
    {{SDL_CONTROLLER_BUTTON_TOUCHPAD, SDL_CONTROLLER_BUTTON_START}},
    {{SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_GUIDE, SDL_CONTROLLER_BUTTON_A}},
    {{SDL_CONTROLLER_BUTTON_DPAD_LEFT, SDL_CONTROLLER_BUTTON_DPAD_DOWN, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
      SDL_CONTROLLER_BUTTON_Y}},
};

TEST(SdlGameControllers, VirtualDualSenseGivesTheSameEventsAsTheModel) {
  // The model's run.
  Events expected;
  {
    platform::ModelGameControllers model;
    devices::MacGamepadMonitor monitor(model);
    // An empty block run with sync acts as a barrier: it returns once the work queued before it
    // has run. Each state is thus handled before the next one replaces it.
    const auto settle = [&] { monitor.gamepadQueue->sync([] {}); };
    expected = eventsOf([&] {
      monitor.start();
      // An empty PadInput connects the pad at rest, so the first script row is the first change.
      auto pad = model.connect(platform::GamepadKind::dualSense, modelValues({}));
      settle();
      for (const PadInput& input : kScript) {
        pad->setValues(modelValues(input));
        settle();
      }
      model.disconnect(pad);
      settle();
    });
  }
  // Guards against an empty comparison: two runs that both recorded nothing would be equal.
  ASSERT_GE(expected.size(), kScript.size());

  platform::SdlGameControllers sdl;
  ASSERT_TRUE(sdl.isAvailable()) << SDL_GetError();
  // A real controller on the machine would add its own events and upset the count of one expected
  // below.
  EXPECT_TRUE(sdl.controllers().empty());
  // Declared after the backend it refers to, so it is destroyed first.
  devices::MacGamepadMonitor monitor(sdl);
  const auto settle = [&] { monitor.gamepadQueue->sync([] {}); };
  SDL_Joystick* joystick = nullptr;
  int deviceIndex = -1;
  const Events events = eventsOf([&] {
    monitor.start();
    settle();
    // SDL is called inside perform. The block sets joystick and deviceIndex by reference and later
    // steps use them, so it must have run by the time perform returns.
    sdl.perform([&] {
      SDL_VirtualJoystickDesc desc;
      SDL_zero(desc);
      desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
      desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
      desc.naxes = SDL_CONTROLLER_AXIS_MAX;
      desc.nbuttons = kVirtualButtonCount;
      desc.vendor_id = 0x054C;  // DualSense
      desc.product_id = 0x0CE6;
      // With 21 buttons this sets bits 0 to 20, one for each entry of kVirtualButtons; the axis
      // mask below does the same for the axes.
      desc.button_mask = (1u << kVirtualButtonCount) - 1;
      desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
      desc.name = "Virtual DualSense";
      deviceIndex = SDL_JoystickAttachVirtualEx(&desc);
      ASSERT_GE(deviceIndex, 0) << SDL_GetError();
      // SDL's own mapping of a virtual pad leaves out the touchpad button; this one has it.
      char guid[64];
      // An SDL mapping is tied to a device by its GUID. The text is 32 hex digits and a
      // terminator, which fits the buffer.
      SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(deviceIndex), guid, sizeof guid);
      std::string mapping = std::string(guid) + ",Virtual DualSense,";
      const char* names[] = {"a",
                             "b",
                             "x",
                             "y",
                             "back",
                             "guide",
                             "start",
                             "leftstick",
                             "rightstick",
                             "leftshoulder",
                             "rightshoulder",
                             "dpup",
                             "dpdown",
                             "dpleft",
                             "dpright"};
      // The names follow the first fifteen entries of kVirtualButtons, so i is also the virtual
      // button number, from "a:b0" to "dpright:b14". Changing the order of one list without the
      // other would map buttons wrongly.
      for (int i = 0; i < 15; ++i) mapping += std::string(names[i]) + ":b" + std::to_string(i) + ",";
      mapping += "touchpad:b20,leftx:a0,lefty:a1,rightx:a2,righty:a3,lefttrigger:a4,righttrigger:a5,";
      // SDL returns 1 for a new mapping and 0 for an updated one, so both count as success.
      ASSERT_GE(SDL_GameControllerAddMapping(mapping.c_str()), 0) << SDL_GetError();
      joystick = SDL_JoystickOpen(deviceIndex);
      ASSERT_NE(joystick, nullptr) << SDL_GetError();
    });
    // Lets the monitor take in the new pad before the first state is set.
    settle();
    for (const PadInput& input : kScript) {
      sdl.perform([&] {
        for (int i = 0; i < kVirtualButtonCount; ++i) {
          bool pressed = false;
          for (const auto button : input.pressed) pressed = pressed || button == kVirtualButtons[i];
          // Every button is written for every state, so those held in the previous state are
          // released.
          SDL_JoystickSetVirtualButton(joystick, i, pressed ? 1 : 0);
        }
        // A trigger's axis spans the whole range: its lowest value is released.
        const auto trigger = [](int value) { return static_cast<Sint16>(2 * value - 32767); };
        // The order has to match a0 to a5 in the mapping. A trigger of 0 is sent as -32767, 16384
        // as 1 and 32767 as 32767.
        const Sint16 axes[] = {static_cast<Sint16>(input.leftX),  static_cast<Sint16>(input.leftY),
                               static_cast<Sint16>(input.rightX), static_cast<Sint16>(input.rightY),
                               trigger(input.leftTrigger),        trigger(input.rightTrigger)};
        for (int i = 0; i < SDL_CONTROLLER_AXIS_MAX; ++i) SDL_JoystickSetVirtualAxis(joystick, i, axes[i]);
      });
      settle();
    }
    ASSERT_EQ(sdl.controllers().size(), 1u);
    EXPECT_EQ(sdl.controllers()[0]->kind(), platform::GamepadKind::dualSense);
    // The handle is closed before its device is detached. The pad then disappears as it does when
    // the model disconnects, and the settle that follows brings that event into the recording.
    sdl.perform([&] {
      SDL_JoystickClose(joystick);
      SDL_JoystickDetachVirtual(deviceIndex);
    });
    settle();
  });
  EXPECT_EQ(events, expected);
  EXPECT_TRUE(sdl.controllers().empty());
  EXPECT_TRUE(sdl.shouldMonitorBackgroundEvents());
  std::string hint;
  // The text returned by SDL_GetHint belongs to SDL, so it is copied into the string within the
  // block.
  sdl.perform([&] { hint = SDL_GetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS); });
  EXPECT_EQ(hint, "1");
}

}  // namespace
