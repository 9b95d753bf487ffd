#include "console_link/core/stream/controller_state.h"

namespace core {

namespace {

constexpr double kFloatTolerance = 1e-7;

bool touchEquals(const ControllerTouch& a, const ControllerTouch& b) {
  if (a.id != b.id) return false;
  return a.id < 0 || (a.x == b.x && a.y == b.y);
}

}  // namespace

// Compared in double precision: in single precision b +/- 1e-7 rounds to a neighbouring float
// near 1.0, where one step is already wider than the tolerance, and a change of one step is lost.
bool controller_state_float_close(float a, float b) {
  const double da = a;
  const double db = b;
  return !(da < db - kFloatTolerance) && !(da > db + kFloatTolerance);
}

void controller_state_set_idle(ControllerState* state) {
  *state = ControllerState{};
  state->touches[0].id = -1;
  state->touches[1].id = -1;
  state->accel_y = 1.0f;
  state->orient_w = 1.0f;
}

bool controller_state_equals(const ControllerState* a, const ControllerState* b) {
  return a->buttons == b->buttons && a->l2 == b->l2 && a->r2 == b->r2 && a->left_x == b->left_x &&
         a->left_y == b->left_y && a->right_x == b->right_x && a->right_y == b->right_y &&
         touchEquals(a->touches[0], b->touches[0]) && touchEquals(a->touches[1], b->touches[1]) &&
         controller_state_float_close(a->gyro_x, b->gyro_x) &&
         controller_state_float_close(a->gyro_y, b->gyro_y) &&
         controller_state_float_close(a->gyro_z, b->gyro_z) &&
         controller_state_float_close(a->accel_x, b->accel_x) &&
         controller_state_float_close(a->accel_y, b->accel_y) &&
         controller_state_float_close(a->accel_z, b->accel_z) &&
         controller_state_float_close(a->orient_x, b->orient_x) &&
         controller_state_float_close(a->orient_y, b->orient_y) &&
         controller_state_float_close(a->orient_z, b->orient_z) &&
         controller_state_float_close(a->orient_w, b->orient_w);
}

}  // namespace core
