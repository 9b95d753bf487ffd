// The tap's float to 16-bit conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CorvelMacNative/capture/system_audio_tap.h"

namespace {

TEST(ConvertFloatToInt16, KnownValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float source[] = {0.5f, -0.5f, 1.5f, -1.5f, std::nanf(""), inf,
                          -inf, -1.0f, 1.0f, 0.0f,  0.99999f,      -0.00001f};
  const std::int16_t expected[] = {16383,  -16383, 32767, -32767, 32767, 32767,
                                   -32767, -32767, 32767, 0,      32766, 0};
  std::int16_t out[std::size(source)] = {};
  capture::convertFloatToInt16(out, std::size(source), source);
  for (std::size_t i = 0; i < std::size(source); ++i) EXPECT_EQ(out[i], expected[i]) << "sample " << i;
}

}  // namespace
