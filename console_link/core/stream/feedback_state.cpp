/*
 * Converts the analog part of a controller state into the fixed-point fields of a feedback state
 * packet and sends it. Each sensor value is clamped, scaled to an unsigned integer and written low
 * byte first, while the orientation is reduced to its three smaller components. Both layouts share
 * the same first 25 bytes, and the Takion's version decides whether three more follow.
 */
#include "console_link/core/stream/feedback_state.h"

#include <cmath>

#include "console_link/core/base/byte_order.h"
#include "console_link/core/takion/takion.h"
#include "console_link/core/takion/takion_packet.h"
#include "console_link/core/takion/takion_send.h"

namespace core {

namespace {

// Clamped to [lo, hi] with NaN mapped to the rest value, so the integer conversion below is
// always defined.
float clampFinite(float value, float lo, float hi, float rest) {
  if (std::isnan(value)) return rest;
  return value < lo ? lo : value > hi ? hi : value;
}

// Drops the fraction; after the clamping in the callers the value lies between 0 and 65535.
uint16_t truncateLow16(float value) { return static_cast<uint16_t>(static_cast<int32_t>(value)); }

// One non-largest component of the orientation in 9 bits.
uint32_t encodeOrientationComponent(float value) {
  constexpr double kHalfSqrt2 = 0.7071067811865476;
  double v = value;
  // The replacement lies just inside the bound, so t stays positive. Converting a negative float
  // to an unsigned integer below would be undefined.
  if (v < -kHalfSqrt2) v = -0.7071067690849304;
  const double t = v > kHalfSqrt2 ? 1.4142135502714779 : v + kHalfSqrt2;
  // The factor is 511 divided by the square root of 2, which maps the component's range onto 0 to
  // 511. A component of 0 gives 255.5 and is stored as 255.
  const float scaled = static_cast<float>(static_cast<double>(static_cast<float>(t)) * 361.33156518632575);
  const uint32_t bits = static_cast<uint32_t>(scaled);
  return bits > 511 ? 511 : bits;
}

void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void putBe16(uint8_t* p, int16_t value) {
  const auto v = static_cast<uint16_t>(value);
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void formatCommon(uint8_t* buf, const FeedbackState* s) {
  buf[0] = 0xA0;
  putLe16(buf + 1, feedback_encode_gyro(s->gyro_x, 0.0f));
  putLe16(buf + 3, feedback_encode_gyro(s->gyro_y, 0.0f));
  putLe16(buf + 5, feedback_encode_gyro(s->gyro_z, 0.0f));
  putLe16(buf + 7, feedback_encode_accel(s->accel_x, 0.0f));
  putLe16(buf + 9, feedback_encode_accel(s->accel_y, 1.0f));
  putLe16(buf + 11, feedback_encode_accel(s->accel_z, 0.0f));
  const uint32_t orient = feedback_pack_orientation(s->orient_x, s->orient_y, s->orient_z, s->orient_w);
  for (int i = 0; i < 4; i++) buf[13 + i] = static_cast<uint8_t>(orient >> (8 * i));
  // The sticks are written high byte first, unlike the sensor fields before them.
  putBe16(buf + 17, s->left_x);
  putBe16(buf + 19, s->left_y);
  putBe16(buf + 21, s->right_x);
  putBe16(buf + 23, s->right_y);
}

}  // namespace

uint16_t feedback_encode_gyro(float value, float rest) {
  const float v = clampFinite(value, -30.0f, 30.0f, rest);
  // A rate of 0 gives 30 * 65535 / 60 = 32767.5, stored as 32767; the limits give 0 and 65535.
  return truncateLow16((v + 30.0f) * 65535.0f / 60.0f);
}

uint16_t feedback_encode_accel(float value, float rest) {
  const float v = clampFinite(value, -5.0f, 5.0f, rest);
  // An acceleration of 1.0 gives 6 * 65535 / 10 = 39321, or 0x9999.
  return truncateLow16((v + 5.0f) * 65535.0f / 10.0f);
}

uint32_t feedback_pack_orientation(float x, float y, float z, float w) {
  // A NaN component takes its rest value (the identity rotation).
  const float q[4] = {std::isnan(x) ? 0.0f : x, std::isnan(y) ? 0.0f : y, std::isnan(z) ? 0.0f : z,
                      std::isnan(w) ? 1.0f : w};
  uint32_t largest = 0;
  for (uint32_t i = 1; i < 4; i++) {
    // The strict comparison lets the lowest index win a tie.
    if (std::fabs(q[i]) > std::fabs(q[largest])) largest = i;
  }
  // Bit 0 is the sign and bits 1 and 2 the index. The identity (0, 0, 0, 1) starts as 6 and, with
  // 255 in each 9-bit field, ends as 0x1FEFF7FE.
  uint32_t packed = (q[largest] < 0.0f ? 1u : 0u) | (largest << 1);
  uint32_t shift = 3;
  for (uint32_t i = 0; i < 4; i++) {
    if (i == largest) continue;
    packed |= encodeOrientationComponent(q[i]) << shift;
    shift += 9;
  }
  return packed;
}

FeedbackState feedback_state_from_controller(const ControllerState& c) {
  return FeedbackState{c.gyro_x,   c.gyro_y,   c.gyro_z,   c.accel_x, c.accel_y, c.accel_z, c.orient_x,
                       c.orient_y, c.orient_z, c.orient_w, c.left_x,  c.left_y,  c.right_x, c.right_y};
}

void feedback_state_format_v9(uint8_t* buf, const FeedbackState* state) { formatCommon(buf, state); }

void feedback_state_format_v12(uint8_t* buf, const FeedbackState* state) {
  formatCommon(buf, state);
  buf[25] = 0;
  buf[26] = 0;
  buf[27] = 1;
}

ErrorCode takion_send_feedback_state(Takion* takion, uint16_t seq_num, const FeedbackState* state) {
  // Sized for the longer layout; size below decides how much of it is sent.
  uint8_t buf[kTakionFeedbackHeaderSize + kFeedbackStateV12Size] = {};
  buf[0] = static_cast<uint8_t>(TakionPacketType::FeedbackState);
  write_be16(buf + 1, seq_num);
  size_t size = kTakionFeedbackHeaderSize;
  if (takion->version <= 9) {
    feedback_state_format_v9(buf + kTakionFeedbackHeaderSize, state);
    size += kFeedbackStateV9Size;
  } else {
    feedback_state_format_v12(buf + kTakionFeedbackHeaderSize, state);
    size += kFeedbackStateV12Size;
  }
  return takion_send_feedback_packet(takion, buf, size);
}

}  // namespace core
