// The Studio window as the renderer draws it, written to a PNG beside the tests.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/platform/api/drawing/image_file.h"
#include "CorvelMacNative/platform/api/drawing/png_writer.h"
#include "CorvelMacNative/platform/api/windows/layer_renderer.h"
#include "CorvelMacNative/tests/launched_studio.h"
#include "testing/test_support/font_leak_suppressions.h"

namespace {

// Launches the studio, renders its main window into memory and checks the size and a few sampled
// pixels before it writes the image to a PNG and reads that file back for a second check of the
// size.
TEST(StudioWindowRender, TitleBarAndContentToPng) {
  LaunchedStudio studio;
  const auto image = platform::renderWindow(*studio.delegate->mainWindow);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 1340);
  EXPECT_EQ(image->height, 960 + 28);  // content and title bar
  auto at = [&](int x, int y) {
    const std::uint8_t* p = image->row(y) + 4 * x;
    // Bytes 2 and 0 are swapped, so the result reads red, green, blue, alpha.
    return std::vector<int>{p[2], p[1], p[0], p[3]};
  };
  EXPECT_EQ(at(670, 600), (std::vector<int>{6, 6, 7, 255})) << "the window's colour until the page paints";
  EXPECT_NE(at(4, 4), at(670, 600)) << "the title bar";
  int titleInk = 0;
  // Row 14 is half-way down the 28 high title bar; a pixel with red below 150 counts as part of a
  // letter.
  for (int x = 0; x < image->width; ++x) titleInk += at(x, 14)[0] < 150;
  EXPECT_GT(titleInk, 20) << "the title's letters";

  const std::string path = CORVEL_BINARY_DIR "/CorvelMacNative/studio_window.png";
  ASSERT_TRUE(platform::writePngFile(image->view(), path));
  const auto reread = platform::readImageFile(path);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->width, 1340);
  EXPECT_EQ(reread->height, 988);
}

}  // namespace
