// Frames drawn on the CPU put into an X window through MIT-SHM, read back from a private Xvfb's
// root: colour bars where the window is, a frame of another size at another place, a window that
// went away refusing the frame instead of ending the process, and a server without MIT-SHM.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/platform/desktop/x11_shm_presenter.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"
#include "testing/desktop/x_test_window.h"

namespace {

using platform::desktop::X11ShmPresenter;

constexpr std::uint32_t kBars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                   0xff00ff, 0xff0000, 0x0000ff, 0x000000};

// BGRA colour bars, rows `stride` bytes apart (wider than the picture).
struct BarsFrame {
  int width, height;
  std::size_t stride;
  std::vector<std::uint8_t> bytes;
  BarsFrame(int w, int h)
      : width(w), height(h), stride(std::size_t(w) * 4 + 32), bytes(stride * std::size_t(h)) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::uint32_t rgb = kBars[x * 8 / w];
        std::uint8_t* p = bytes.data() + std::size_t(y) * stride + std::size_t(x) * 4;
        p[0] = std::uint8_t(rgb), p[1] = std::uint8_t(rgb >> 8), p[2] = std::uint8_t(rgb >> 16), p[3] = 0xff;
      }
    }
  }
  platform::BitmapView view() const { return {width, height, stride, bytes.data()}; }
};

// Whether the root shows the bars of a `width` x `height` frame at (x, y), checked at each bar's
// middle.
bool showsBars(const desktop_test::ScreenImage& image, int x, int y, int width, int height) {
  for (int bar = 0; bar < 8; ++bar) {
    const int atX = x + (2 * bar + 1) * width / 16;
    for (const int atY : {y + 1, y + height / 2, y + height - 2}) {
      if (!desktop_test::colourNear(image.at(atX, atY), kBars[bar], 0)) return false;
    }
  }
  return true;
}

TEST(X11ShmPresenter, FramesReachTheWindowAndAGoneWindowRefusesThem) {
  desktop_test::XServer server;
  if (!server.ok()) GTEST_SKIP() << server.whyNot();
  auto window = std::make_unique<desktop_test::TestWindow>(server.display(), 100, 80, 320, 180, 0x404040);
  XSync(server.display(), False);

  auto presenter = X11ShmPresenter::open(server.name(), window->id());
  ASSERT_NE(presenter, nullptr);
  EXPECT_TRUE(presenter->usesSharedMemory());

  const BarsFrame full(320, 180), small(96, 40);
  ASSERT_TRUE(presenter->present(full.view(), 0, 0));
  EXPECT_TRUE(desktop_test::pollUntil([&] {
    return showsBars(desktop_test::grabRoot(server.display(), 100, 80, 320, 180), 100, 80, 320, 180);
  }));
  // Another size at another place: the bars scaled to it, the rest of the window as it was.
  ASSERT_TRUE(presenter->present(small.view(), 200, 120));
  EXPECT_TRUE(desktop_test::pollUntil([&] {
    const auto image = desktop_test::grabRoot(server.display(), 100, 80, 320, 180);
    return showsBars(image, 300, 200, 96, 40) && desktop_test::colourNear(image.at(110, 90), kBars[0], 0);
  }));

  window.reset();
  XSync(server.display(), False);
  EXPECT_FALSE(presenter->present(full.view(), 0, 0)) << "the window is gone";
  EXPECT_EQ(X11ShmPresenter::open(server.name(), 0x7ffffff), nullptr) << "no such window";
}

// A server without MIT-SHM (a remote display): frames go through plain image requests, in bands
// when a frame is larger than one request may carry.
TEST(X11ShmPresenter, WithoutSharedMemoryFramesGoThroughTheSocket) {
  desktop_test::XServer server({.width = 1920, .height = 1080, .sharedMemory = false});
  if (!server.ok()) GTEST_SKIP() << server.whyNot();
  auto window = std::make_unique<desktop_test::TestWindow>(server.display(), 0, 0, 1920, 1080, 0x404040);
  XSync(server.display(), False);
  auto presenter = X11ShmPresenter::open(server.name(), window->id());
  ASSERT_NE(presenter, nullptr);
  EXPECT_FALSE(presenter->usesSharedMemory());
  const BarsFrame frame(1920, 1080);
  ASSERT_TRUE(presenter->present(frame.view(), 0, 0));
  EXPECT_TRUE(desktop_test::pollUntil([&] {
    return showsBars(desktop_test::grabRoot(server.display(), 0, 0, 1920, 1080), 0, 0, 1920, 1080);
  }));
}

}  // namespace
