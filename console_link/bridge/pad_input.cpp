#include "console_link/bridge/pad_input.h"

namespace bridge {

uint32_t remapPadButtons(uint32_t hostButtons) {
  // Host bits 10 to 15 and the core bits they land on; bits 0 to 9 are the same on both sides.
  static constexpr uint32_t kMoved[6][2] = {{10, 12}, {11, 13}, {12, 15}, {13, 14}, {14, 10}, {15, 11}};
  uint32_t buttons = hostButtons & 0x3FFu;
  for (const auto& [host, core] : kMoved) {
    if (hostButtons & (1u << host)) buttons |= 1u << core;
  }
  return buttons;
}

core::ControllerState controllerStateFromPad(const PadInput& pad) {
  core::ControllerState state;
  core::controller_state_set_idle(&state);
  state.buttons = remapPadButtons(pad.buttons);
  state.l2 = pad.l2;
  state.r2 = pad.r2;
  state.left_x = pad.leftX;
  state.left_y = pad.leftY;
  state.right_x = pad.rightX;
  state.right_y = pad.rightY;
  return state;
}

}  // namespace bridge
