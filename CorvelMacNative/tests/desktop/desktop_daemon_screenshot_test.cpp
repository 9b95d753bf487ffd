// The daemon's exit screenshot on the desktop is the X root as it stands: the whole root, with
// another application's window where it is.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "CorvelMacNative/platform/api/drawing/image_file.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"
// clang-format off
#include "testing/desktop/x_server.h"
#include "testing/desktop/x_test_window.h"
// clang-format on

namespace {

TEST(DesktopDaemonScreenshot, IsTheRootWindow) {
  desktop_test::XServer server({.width = 1024, .height = 600});
  if (!server.ok()) GTEST_SKIP() << server.whyNot();
  desktop_test::TestWindow window(server.display(), 100, 200, 300, 100, 0x00C000);
  test_support::TempFolder folder;
  const std::string shot = folder.file("screen.png");
  test_support::SubprocessOptions options;
  options.environment["DISPLAY"] = server.name();
  options.environment["CORVEL_PLATFORM_SCREENSHOT"] = shot;
  options.unset = {"CORVEL_PLATFORM", "CORVEL_PLATFORM_SCENE"};
  options.input = "{\"cmd\":\"quit\"}\n";
  const test_support::SubprocessResult result =
      test_support::runSubprocess(CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative",
                                  {"--daemon", "--studio-url", "http://127.0.0.1:9/"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::optional<platform::Bitmap> image = platform::readImageFile(shot);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 1024);
  EXPECT_EQ(image->height, 600);
  // BGRA: the window's green inside it, something else just outside.
  const auto pixel = [&](int x, int y) {
    const std::uint8_t* p = image->view().row(y) + 4 * x;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  };
  EXPECT_EQ(pixel(101, 201), 0x00C000u);
  EXPECT_EQ(pixel(398, 298), 0x00C000u);
  EXPECT_NE(pixel(99, 199), 0x00C000u);
}

}  // namespace
