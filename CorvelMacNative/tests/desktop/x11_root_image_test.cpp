// The root grab: what another client's windows show, in BGRA, clipped to the screen.
#include "CorvelMacNative/platform/desktop/x11_root_image.h"

#include <gtest/gtest.h>
// clang-format off
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"
#include "testing/desktop/x_test_window.h"
// clang-format on

namespace {

std::uint32_t rgbAt(const platform::Bitmap& bitmap, int x, int y) {
  const std::uint8_t* pixel = bitmap.row(y) + x * 4;
  return (std::uint32_t{pixel[2]} << 16) | (std::uint32_t{pixel[1]} << 8) | pixel[0];
}

TEST(X11RootImage, AGrabShowsTheWindowsOnTheScreenClippedToIt) {
  desktop_test::XServer server({.width = 640, .height = 480});
  if (!server.ok()) GTEST_SKIP() << server.whyNot();
  desktop_test::TestWindow window(server.display(), 600, 20, 100, 50, 0x3366CC);
  ASSERT_TRUE(desktop_test::waitForPixel(server.display(), 610, 30, 0x3366CC));

  const auto whole = platform::desktop::grabRootImage(server.display());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, 640);
  EXPECT_EQ(whole->height, 480);
  EXPECT_EQ(rgbAt(*whole, 610, 30), 0x3366CCu);
  EXPECT_EQ(whole->row(30)[610 * 4 + 3], 255);
  EXPECT_NE(rgbAt(*whole, 599, 30), 0x3366CCu);

  // A rectangle reaching past the right edge is cut at it.
  const auto part = platform::desktop::grabRootImage(server.display(), 590, 10, 100, 30);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->width, 50);
  EXPECT_EQ(part->height, 30);
  EXPECT_EQ(rgbAt(*part, 20, 15), 0x3366CCu);
  EXPECT_FALSE(platform::desktop::grabRootImage(server.display(), 700, 10, 10, 10));
}

}  // namespace
