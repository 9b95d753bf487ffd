// The controller input record through which the host's pad reaches the core, its rest state and
// its equality test.
#pragma once

#include <cstdint>

namespace core {

struct ControllerTouch {
  uint16_t x;  // 12 bits used
  uint16_t y;  // 12 bits used
  int8_t id;   // negative: no touch
};

struct ControllerState {
  uint32_t buttons;  // bits 0 to 15 are used
  uint8_t l2;
  uint8_t r2;
  int16_t left_x;
  int16_t left_y;
  int16_t right_x;
  int16_t right_y;
  ControllerTouch touches[2];
  float gyro_x, gyro_y, gyro_z;
  float accel_x, accel_y, accel_z;
  float orient_x, orient_y, orient_z, orient_w;
};
static_assert(sizeof(ControllerState) == 68, "ControllerState is copied as 68 bytes");

// The rest state: everything 0 except both touch ids (-1), accel_y (1.0) and orient_w (1.0).
void controller_state_set_idle(ControllerState* state);

// Buttons, triggers and sticks equal; touch ids equal and, for a present touch, its coordinates;
// every float of `a` within 1e-7 of `b`'s.
bool controller_state_equals(const ControllerState* a, const ControllerState* b);

// Whether two motion values lie within 1e-7 of each other, compared in double precision (in single
// precision the tolerance rounds away near 1.0, where one float step is wider than it).
bool controller_state_float_close(float a, float b);

}  // namespace core
