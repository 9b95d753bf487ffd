// The analog part of the controller (motion sensors and sticks) and its two wire layouts in the
// feedback state packet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/stream/controller_state.h"

namespace core {

struct Takion;

struct FeedbackState {
  float gyro_x, gyro_y, gyro_z;
  float accel_x, accel_y, accel_z;
  float orient_x, orient_y, orient_z, orient_w;
  int16_t left_x, left_y, right_x, right_y;
};

constexpr size_t kFeedbackStateV9Size = 25;   // protocol version 9 and below
constexpr size_t kFeedbackStateV12Size = 28;  // later versions

FeedbackState feedback_state_from_controller(const ControllerState& state);

void feedback_state_format_v9(uint8_t* buf, const FeedbackState* state);
void feedback_state_format_v12(uint8_t* buf, const FeedbackState* state);

// Sends the state in a feedback packet, in the layout of the Takion's protocol version.
ErrorCode takion_send_feedback_state(Takion* takion, uint16_t seq_num, const FeedbackState* state);

// The wire encodings, exposed for the feedback sender's tests and logs. Values outside the wire
// range are clamped to it; NaN encodes as `rest`.
uint16_t feedback_encode_gyro(float value, float rest);
uint16_t feedback_encode_accel(float value, float rest);
// The orientation quaternion packed into 32 bits: sign and index of the largest component, then
// the other three in 9 bits each.
uint32_t feedback_pack_orientation(float x, float y, float z, float w);

}  // namespace core
