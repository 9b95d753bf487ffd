// Our native windows on a private X server: what the root shows of a panel's picture with and
// without a compositing manager (and as one comes and goes), click-through, the region
// selector's dimmed snapshot, and the properties other clients read.
#include "CorvelMacNative/platform/desktop/gtk_surface_window.h"
#include "CorvelMacNative/platform/desktop/gtk_panel_stack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
// clang-format off
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include "CorvelMacNative/platform/desktop/x11_window_properties.h"
#include "CorvelMacNative/tests/desktop/gtk_pump.h"
#include "testing/desktop/x_input.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"
#include "testing/desktop/x_test_window.h"
// clang-format on

namespace {

using platform::Bitmap;
using platform::desktop::GtkSurfaceWindow;

constexpr std::uint32_t kBlue = 0x0000FF;

using desktop_test::pumpUntil;
using desktop_test::rootShows;

// A picture whose left half is the premultiplied colour and whose right half is clear.
Bitmap halfDrawn(int width, int height, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                 std::uint8_t alpha) {
  Bitmap bitmap = *platform::makeBitmap(width, height);
  platform::fillRect(bitmap, 0, 0, width / 2, height, blue, green, red, alpha);
  return bitmap;
}

class SurfaceWindows : public ::testing::Test {
 protected:
  void start(bool compositor) {
    server_ = std::make_unique<desktop_test::XServer>(desktop_test::XServerOptions{.compositor = compositor});
    if (!server_->ok()) GTEST_SKIP() << server_->whyNot();
    gdk_ = platform::desktop::openGtkDisplay(server_->name());
    ASSERT_NE(gdk_, nullptr);
    below_ = std::make_unique<desktop_test::TestWindow>(server_->display(), 100, 100, 200, 200, kBlue);
  }

  void TearDown() override {
    windows_.clear();
    if (gdk_ == nullptr) return;
    // Events still queued for GDK are handled before its connection goes.
    gdk_display_sync(gdk_);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    gdk_display_close(gdk_);
  }

  GtkSurfaceWindow& panel(int x, int y, Bitmap content, bool isPanel = true) {
    windows_.push_back(std::make_unique<GtkSurfaceWindow>(gdk_, isPanel));
    GtkSurfaceWindow& window = *windows_.back();
    window.setFrame(x, y, content.width, content.height);
    window.setContent(std::move(content));
    window.show();
    return window;
  }

  Display* x() { return server_->display(); }

  std::unique_ptr<desktop_test::XServer> server_;
  GdkDisplay* gdk_ = nullptr;
  std::unique_ptr<desktop_test::TestWindow> below_;
  std::vector<std::unique_ptr<GtkSurfaceWindow>> windows_;
};

TEST_F(SurfaceWindows, UnderACompositorHalfRedBlendsOverBlueAndClearShowsBelow) {
  start(true);
  GtkSurfaceWindow& window = panel(150, 150, halfDrawn(100, 100, 128, 0, 0, 128));
  EXPECT_TRUE(rootShows(x(), 170, 200, 0x80007F));
  EXPECT_TRUE(rootShows(x(), 230, 200, kBlue));

  // What other clients read of it.
  const Window id = window.xid();
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(x(), id, &hint));
  EXPECT_STREQ(hint.res_name, "Tessavane");
  EXPECT_STREQ(hint.res_class, "Tessavane");
  XFree(hint.res_name);
  XFree(hint.res_class);
  const auto cardinal = [&](const char* name) -> long {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long value = -1;
    if (XGetWindowProperty(x(), id, XInternAtom(x(), name, False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        count == 1) {
      value = *reinterpret_cast<long*>(data);
    }
    if (data != nullptr) XFree(data);
    return value;
  };
  EXPECT_EQ(cardinal("_NET_WM_PID"), getpid());
  EXPECT_EQ(cardinal(platform::desktop::kSharingTypeProperty), 2);
  window.setSharingType(0);
  XSync(GDK_DISPLAY_XDISPLAY(gdk_), False);
  EXPECT_EQ(cardinal(platform::desktop::kSharingTypeProperty), 0);
  XWindowAttributes attributes{};
  XGetWindowAttributes(x(), id, &attributes);
  EXPECT_TRUE(attributes.override_redirect);
}

TEST_F(SurfaceWindows, WithoutACompositorThePanelIsShapedToItsDrawnPixelsAndFollowsOneThatComesAndGoes) {
  start(false);
  panel(150, 150, halfDrawn(100, 100, 128, 0, 0, 128));
  // Drawn pixels show as drawn (over black), clear ones show the window below.
  EXPECT_TRUE(rootShows(x(), 170, 200, 0x800000));
  EXPECT_TRUE(rootShows(x(), 230, 200, kBlue));
  ASSERT_TRUE(server_->startCompositor());
  EXPECT_TRUE(rootShows(x(), 170, 200, 0x80007F));
  EXPECT_TRUE(rootShows(x(), 230, 200, kBlue));
  ASSERT_TRUE(server_->stopCompositor());
  EXPECT_TRUE(rootShows(x(), 170, 200, 0x800000));
  EXPECT_TRUE(rootShows(x(), 230, 200, kBlue));
}

TEST_F(SurfaceWindows, EachNewPictureShowsAlsoBackToBackAndAfterAResize) {
  start(false);
  const auto solid = [](int width, int height, std::uint32_t rgb) {
    Bitmap bitmap = *platform::makeBitmap(width, height);
    platform::fillRect(bitmap, 0, 0, width, height, rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF, 255);
    return bitmap;
  };
  GtkSurfaceWindow& window = panel(150, 150, solid(100, 100, 0xFF0000));
  EXPECT_TRUE(rootShows(x(), 200, 200, 0xFF0000));
  // The second comes while the server may still be reading the first.
  window.setContent(solid(100, 100, 0x00FF00));
  window.setContent(solid(100, 100, 0xFFFF00));
  EXPECT_TRUE(rootShows(x(), 200, 200, 0xFFFF00));
  window.setContent(solid(100, 100, 0x00FFFF));
  EXPECT_TRUE(rootShows(x(), 200, 200, 0x00FFFF));
  // Wider: the picture of the new size shows whole, and so does the next one.
  window.setFrame(150, 150, 160, 100);
  window.setContent(solid(160, 100, 0xFF00FF));
  EXPECT_TRUE(rootShows(x(), 290, 200, 0xFF00FF));
  window.setContent(solid(160, 100, 0xFFFFFF));
  EXPECT_TRUE(rootShows(x(), 290, 200, 0xFFFFFF));
  EXPECT_TRUE(rootShows(x(), 160, 200, 0xFFFFFF));
}

TEST_F(SurfaceWindows, ClicksOnAClickThroughPanelLandInTheWindowBelow) {
  start(true);
  Bitmap green = *platform::makeBitmap(60, 60);
  platform::fillRect(green, 0, 0, 60, 60, 0, 255, 0, 255);
  GtkSurfaceWindow& window = panel(150, 150, std::move(green));
  ASSERT_TRUE(rootShows(x(), 180, 180, 0x00FF00));
  desktop_test::XInput input(x());
  input.click(180, 180);  // on the panel: it takes the click
  input.click(280, 280);  // beside it: the window below's
  EXPECT_TRUE(pumpUntil([&] { return below_->take(ButtonPress) == 1; }));
  window.setClickThrough(true);
  gdk_display_sync(gdk_);
  input.click(180, 180);
  EXPECT_TRUE(pumpUntil([&] { return below_->take(ButtonPress) == 1; }));
  // The panel still shows.
  EXPECT_TRUE(rootShows(x(), 180, 180, 0x00FF00));
}

TEST_F(SurfaceWindows, WithoutACompositorTheSelectorDimsASnapshotOfTheScreen) {
  start(false);
  // Half-dark over the whole screen, with a clear hole over part of the blue window.
  Bitmap dim = *platform::makeBitmap(server_->width(), server_->height());
  platform::fillRect(dim, 0, 0, dim.width, dim.height, 0, 0, 0, 128);
  platform::fillRect(dim, 200, 200, 50, 50, 0, 0, 0, 0);
  auto window = std::make_unique<GtkSurfaceWindow>(gdk_, true);
  window->setFrame(0, 0, dim.width, dim.height);
  window->setContent(std::move(dim));
  window->setSnapshotBackdrop(true);
  window->setClickThrough(true);
  window->show();
  windows_.push_back(std::move(window));
  EXPECT_TRUE(rootShows(x(), 120, 120, 0x00007F));
  EXPECT_TRUE(rootShows(x(), 220, 220, kBlue));
  // The picture is the screen as it was: a window that goes meanwhile still shows, dimmed.
  below_.reset();
  XSync(x(), False);
  EXPECT_TRUE(rootShows(x(), 120, 120, 0x00007F));
  EXPECT_TRUE(rootShows(x(), 220, 220, kBlue));
}

TEST_F(SurfaceWindows, PanelsStayAboveAWindowThatRaisesItselfOrMapsOverThem) {
  start(true);
  Bitmap red = *platform::makeBitmap(100, 100);
  platform::fillRect(red, 0, 0, 100, 100, 0, 0, 255, 255);
  Bitmap green = *platform::makeBitmap(100, 100);
  platform::fillRect(green, 0, 0, 100, 100, 0, 255, 0, 255);
  GtkSurfaceWindow& lower = panel(120, 120, std::move(red));
  GtkSurfaceWindow& upper = panel(170, 170, std::move(green));
  platform::desktop::GtkPanelStack stack(gdk_);
  stack.setOrder({&lower, &upper});
  ASSERT_TRUE(rootShows(x(), 130, 130, 0xFF0000));
  ASSERT_TRUE(rootShows(x(), 190, 190, 0x00FF00));

  // The window below raises itself over both: they come back on top, in their order.
  below_->raise();
  EXPECT_TRUE(rootShows(x(), 130, 130, 0xFF0000));
  EXPECT_TRUE(rootShows(x(), 190, 190, 0x00FF00));
  // A new window maps over them.
  desktop_test::TestWindow over(x(), 110, 110, 200, 200, 0xFFFF00);
  EXPECT_TRUE(rootShows(x(), 130, 130, 0xFF0000));
  EXPECT_TRUE(rootShows(x(), 190, 190, 0x00FF00));
  EXPECT_TRUE(rootShows(x(), 300, 300, 0xFFFF00));
  // Restacking the model's order shows the other panel on top where they overlap.
  stack.setOrder({&upper, &lower});
  EXPECT_TRUE(rootShows(x(), 190, 190, 0xFF0000));
}

}  // namespace
