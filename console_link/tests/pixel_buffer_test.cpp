/*
 * Checks the geometry, refusals and lock counting of pixel buffers. Buffers come either from
 * create(), which allocates planes with aligned strides, or from wrap(), which describes memory
 * the caller already has. Both give null for arguments they refuse, so the tests check the pointer
 * before they use a buffer. Two-plane 4:2:0 buffers are read through the per-plane getters, while
 * BGRA reports no planes and is read through the plain ones.
 */
#include "console_link/platform/pixel_buffer.h"

#include <gtest/gtest.h>

namespace {

using linkplatform::PixelBuffer;

// The first character sits in the highest byte: '4', '2', '0', 'v' are 0x34, 0x32, 0x30, 0x76.
TEST(PixelBuffer, FourCharCodesMatchThePlatformValues) {
  EXPECT_EQ(linkplatform::kPixelFormat420v, 0x34323076u);
  EXPECT_EQ(linkplatform::kPixelFormat420f, 0x34323066u);
  EXPECT_EQ(linkplatform::kPixelFormatBGRA, 0x42475241u);
}

TEST(PixelBuffer, CreatesPlanesWithAlignedStridesForOddSizes) {
  struct Case {
    size_t width, height;
    uint32_t format;
    size_t alignment;
    size_t planes;
    size_t stride0, stride1, chromaWidth, chromaRows;
  };
  // Strides round up to the alignment: 100 BGRA pixels take 400 bytes, which becomes 448, or 7
  // times 64. Chroma sizes round up from half: width 1917 gives 959 pairs, and at two bytes a pair
  // its unaligned stride is 1918, one more than luma's.
  const Case cases[] = {
      {1920, 1080, linkplatform::kPixelFormat420v, 64, 2, 1920, 1920, 960, 540},
      {1918, 1081, linkplatform::kPixelFormat420f, 64, 2, 1920, 1920, 959, 541},
      {1917, 3, linkplatform::kPixelFormat420v, 1, 2, 1917, 1918, 959, 2},
      {100, 7, linkplatform::kPixelFormatBGRA, 64, 0, 448, 0, 0, 0},
      {3, 1, linkplatform::kPixelFormatBGRA, 1, 0, 12, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " align " << c.alignment);
    auto buffer = PixelBuffer::create(c.width, c.height, c.format, c.alignment);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->planeCount(), c.planes);
    EXPECT_EQ(buffer->bytesPerRow(), c.stride0);
    ASSERT_NE(buffer->baseAddress(), nullptr);
    if (c.planes == 2) {
      EXPECT_EQ(buffer->bytesPerRowOfPlane(1), c.stride1);
      EXPECT_EQ(buffer->widthOfPlane(1), c.chromaWidth);
      EXPECT_EQ(buffer->heightOfPlane(1), c.chromaRows);
      // The chroma plane follows the luma plane without overlapping it.
      EXPECT_GE(buffer->baseAddressOfPlane(1), buffer->baseAddress() + c.stride0 * c.height);
      // Every byte of both planes is writable (AddressSanitizer checks the bounds).
      buffer->baseAddressOfPlane(1)[c.stride1 * c.chromaRows - 1] = 1;
    }
    // This stands outside the branch so that BGRA buffers are checked too: for 100x7 it writes
    // byte 448 * 7 - 1 = 3135.
    buffer->baseAddress()[c.stride0 * c.height - 1] = 1;
  }
}

TEST(PixelBuffer, RefusesUnknownFormatsSizesAndPlaneCounts) {
  EXPECT_EQ(PixelBuffer::create(0, 10, linkplatform::kPixelFormatBGRA), nullptr);
  EXPECT_EQ(PixelBuffer::create(10, 0, linkplatform::kPixelFormat420v), nullptr);
  // At four bytes a pixel this would need 2^43 bytes; the answer must be null, not an exception or
  // a wrapped size.
  EXPECT_EQ(PixelBuffer::create(size_t(1) << 40, 2, linkplatform::kPixelFormatBGRA), nullptr);
  EXPECT_EQ(PixelBuffer::create(10, 10, linkplatform::fourCharCode("y420")), nullptr);
  EXPECT_EQ(PixelBuffer::create(10, 10, linkplatform::kPixelFormatBGRA, 48), nullptr);

  uint8_t bytes[64] = {};
  // One plane of 4 by 4 pixels with 16 bytes a row fills the 64 bytes exactly. It suits BGRA, but
  // 420v needs a second plane, so the same array is refused there.
  const linkplatform::PixelBufferPlane one[] = {{bytes, 4, 4, 16}};
  EXPECT_EQ(PixelBuffer::wrap(4, 4, linkplatform::kPixelFormat420v, one), nullptr);
  auto bgra = PixelBuffer::wrap(4, 4, linkplatform::kPixelFormatBGRA, one);
  ASSERT_NE(bgra, nullptr);
  EXPECT_EQ(bgra->baseAddress(), bytes);
  EXPECT_EQ(bgra->baseAddressOfPlane(1), nullptr);
  EXPECT_EQ(bgra->bytesPerRowOfPlane(3), 0u);
}

TEST(PixelBuffer, LocksNestAndUnlockNeverGoesBelowZero) {
  auto buffer = PixelBuffer::create(8, 8, linkplatform::kPixelFormatBGRA);
  ASSERT_TRUE(buffer->lockBaseAddress(linkplatform::PixelBufferLockFlags::ReadOnly));
  ASSERT_TRUE(buffer->lockBaseAddress(linkplatform::PixelBufferLockFlags::ReadOnly));
  EXPECT_EQ(buffer->lockCount(), 2);
  buffer->unlockBaseAddress(linkplatform::PixelBufferLockFlags::ReadOnly);
  buffer->unlockBaseAddress(linkplatform::PixelBufferLockFlags::ReadOnly);
  // The third unlock has no matching lock; the count must stay at 0 and not become -1.
  buffer->unlockBaseAddress(linkplatform::PixelBufferLockFlags::ReadOnly);
  EXPECT_EQ(buffer->lockCount(), 0);
}

}  // namespace
