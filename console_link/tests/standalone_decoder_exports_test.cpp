// The standalone decoder as the host uses it: h26 to h29 through the public header.
#include <gtest/gtest.h>

#include <vector>

#include "console_link/include/console_link.h"
#include "testing/test_support/fixture_streams.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes firstAccessUnit(const char* file, bool hevc) {
  return test_support::splitAccessUnits(
      test_support::readFile(test_support::fixturePath(CORVEL_SOURCE_DIR, file)), hevc)[0];
}

TEST(StandaloneDecoderExports, CreationAndArguments) {
  EXPECT_EQ(h26(2), nullptr);
  EXPECT_EQ(h26(0xFFFFFFFFu), nullptr);
  h29(nullptr);  // does nothing
  int32_t w = 0, h = 0;
  // The data and size are valid here, so the null decoder alone must cause the -1.
  EXPECT_EQ(h27(nullptr, reinterpret_cast<const uint8_t*>("x"), 1), -1);
  EXPECT_EQ(h28(nullptr, nullptr, 0, &w, &h), -1);

  StDecoder* decoder = h26(0);
  ASSERT_NE(decoder, nullptr);
  const uint8_t byte = 0;
  EXPECT_EQ(h27(decoder, nullptr, 4), -1);
  EXPECT_EQ(h27(decoder, &byte, 0), -1);
  EXPECT_EQ(h27(decoder, &byte, -1), -1);
  // Having no picture yet is not an error: 0 differs from the -1 given for a null decoder.
  EXPECT_EQ(h28(decoder, nullptr, 0, &w, &h), 0);  // no picture yet
  h29(decoder);
}

TEST(StandaloneDecoderExports, DecodesAKeyFrameAndReadsItBack) {
  for (const auto& [file, hevc] :
       {std::pair{"h264_320x240_full.h264", false}, std::pair{"hevc_320x240_full.h265", true}}) {
    SCOPED_TRACE(file);
    const Bytes au = firstAccessUnit(file, hevc);
    StDecoder* decoder = h26(hevc ? 1 : 0);
    ASSERT_NE(decoder, nullptr);

    // The key frame's slices alone: no parameter sets seen yet.
    Bytes slicesOnly;
    size_t at = 0;
    // Looks for a three-byte start code followed by an IDR slice: type 5 in H.264, 19 or 20 in
    // HEVC. The bound keeps the header byte at i + 3 inside the buffer.
    for (size_t i = 0; i + 4 < au.size(); ++i) {
      const uint8_t header = au[i + 3];
      const bool slice =
          hevc ? ((header >> 1) & 0x3F) == 19 || ((header >> 1) & 0x3F) == 20 : (header & 0x1F) == 5;
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && slice) {
        at = i;
        break;
      }
    }
    // Fails both when no slice was found and when the slice comes first, in which case there would
    // be no parameter sets to cut off.
    ASSERT_GT(at, 0u);
    slicesOnly.assign(au.begin() + long(at), au.end());
    EXPECT_EQ(h27(decoder, slicesOnly.data(), int32_t(slicesOnly.size())), -2);

    EXPECT_EQ(h27(decoder, au.data(), int32_t(au.size())), 1);
    int32_t w = 0, h = 0;
    // A null buffer only asks for the size, which the test needs to allocate the pixels.
    EXPECT_EQ(h28(decoder, nullptr, 0, &w, &h), 1);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    Bytes pixels(size_t(w) * size_t(h) * 4, 0);
    // A row of 320 pixels needs 1280 bytes, so a stride of 1276 is one pixel short and must be
    // refused.
    EXPECT_EQ(h28(decoder, pixels.data(), 4 * w - 4, &w, &h), -2);
    EXPECT_EQ(h28(decoder, pixels.data(), 4 * w, &w, &h), 1);
    size_t opaque = 0;
    // Alpha is the fourth byte of each pixel, so the count must reach 320 * 240 = 76800.
    for (size_t i = 3; i < pixels.size(); i += 4) opaque += pixels[i] == 255;
    EXPECT_EQ(opaque, size_t(w) * size_t(h));
    // Every call copies the latest picture again.
    EXPECT_EQ(h28(decoder, pixels.data(), 4 * w, &w, &h), 1);
    h29(decoder);
  }
}

}  // namespace
