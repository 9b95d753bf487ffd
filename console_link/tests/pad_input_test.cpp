// The host's pad state as the core's controller record.
#include "console_link/bridge/pad_input.h"

#include <gtest/gtest.h>

namespace {

TEST(PadInput, ButtonsAreRenumbered) {
  struct Case {
    uint32_t host;
    uint32_t core;
  };
  const Case cases[] = {
      {0x4400, 0x1400},  // host bits 10 and 14 become core bits 12 and 10
      {0x3FF, 0x3FF},    // bits 0 to 9 stay
      {1u << 11, 1u << 13},
      {1u << 12, 1u << 15},
      {1u << 13, 1u << 14},
      {1u << 15, 1u << 11},
      {0xFFFF, 0xFFFF},  // all sixteen land on all sixteen
      {0xFFFF0000u, 0},  // bits 16 to 31 are dropped
      {(1u << 20) | 0x4400, 0x1400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(bridge::remapPadButtons(c.host), c.core);
  }
}

TEST(PadInput, AxesAndTriggersOverTheIdleState) {
  PadInput pad{};
  pad.buttons = 0x4401;
  pad.l2 = 200;
  pad.r2 = 3;
  pad.leftX = -32768;
  pad.leftY = 32767;
  pad.rightX = -1;
  pad.rightY = 1234;
  pad.reserved[0] = pad.reserved[1] = 0xFF;
  const core::ControllerState state = bridge::controllerStateFromPad(pad);

  core::ControllerState expected;
  core::controller_state_set_idle(&expected);
  expected.buttons = 0x1401;
  expected.l2 = 200;
  expected.r2 = 3;
  expected.left_x = -32768;
  expected.left_y = 32767;
  expected.right_x = -1;
  expected.right_y = 1234;
  EXPECT_TRUE(core::controller_state_equals(&state, &expected));
  EXPECT_EQ(state.touches[0].id, -1);
  EXPECT_EQ(state.accel_y, 1.0f);
  EXPECT_EQ(state.orient_w, 1.0f);
}

}  // namespace
