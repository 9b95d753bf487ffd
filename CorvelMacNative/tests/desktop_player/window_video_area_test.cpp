// A GPU layer's pictures in a managed window on a private X server: each presented drawable
// reaches the screen from the GPU's thread while the main thread does nothing at all, the window's
// other layers are not painted again for it, and a layer above the video (half-transparent) is
// blended over each picture.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
// clang-format off
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include "CorvelMacNative/platform/api/backend_roles.h"
#include "CorvelMacNative/platform/api/gpu/gpu_layer.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/view.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/desktop/desktop_window_system.h"
#include "CorvelMacNative/platform/desktop/gtk_surface_window.h"
#include "CorvelMacNative/platform/desktop/x11_screens.h"
#include "CorvelMacNative/platform/standin/gpu_stand_in.h"
#include "CorvelMacNative/tests/desktop/gtk_pump.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"
// clang-format on

namespace {

using platform::Color;
using platform::Rect;
using platform::desktop::DesktopWindowSystem;

DesktopWindowSystem* installedSystem = nullptr;

// A view whose layer is the GPU's.
class GpuView final : public platform::View {
 public:
  GpuView(const Rect& frame, std::shared_ptr<platform::GpuLayer> layer) : View(frame, std::move(layer)) {}
};

// Clears a drawable of the layer to the colour and presents it, on the GPU's own thread.
void present(platform::GpuLayer& layer, platform::GpuCommandQueue& queue, double r, double g, double b) {
  const auto drawable = layer.nextDrawable();
  ASSERT_NE(drawable, nullptr);
  const auto commands = queue.commandBuffer();
  platform::GpuRenderPassDescriptor pass;
  pass.colorTexture = drawable->texture();
  pass.loadAction = platform::GpuLoadAction::clear;
  pass.clearColor = {r, g, b, 1};
  commands->renderCommandEncoder(pass)->endEncoding();
  commands->presentDrawable(drawable);
  commands->commit();
}

TEST(WindowVideoArea, PresentedPicturesReachTheScreenWithoutTheMainThread) {
  desktop_test::XServer server({.width = 800, .height = 600});
  if (!server.ok()) GTEST_SKIP() << server.whyNot();
  GdkDisplay* gdk = platform::desktop::openGtkDisplay(server.name());
  ASSERT_NE(gdk, nullptr);
  auto system = std::make_unique<DesktopWindowSystem>(gdk);
  installedSystem = system.get();
  const platform::BackendRoles saved = platform::backendRoles();
  platform::BackendRoles roles = saved;
  roles.windowSystem = []() -> platform::WindowSystem& { return *installedSystem; };
  platform::installBackendRoles(roles);
  platform::MainQueue queue;
  {
    platform::Application application(queue, platform::desktop::readScreens(server.display()));
    // A 400 x 300 window at the screen's top left: the video in its lower 250 points, a grey strip
    // above it, and a half-transparent white box over the video's left half.
    using namespace platform::style;
    platform::Window window(application, {0, 300, 400, 300}, titled | resizable);
    window.backgroundColor = Color{0.5, 0.5, 0.5, 1};
    platform::StandInGpu gpu(true);
    const auto layer = gpu.makeLayer();
    layer->device = gpu.defaultDevice();
    layer->setDrawableSize({400, 250});
    window.contentView()->addSubview(std::make_shared<GpuView>(Rect{0, 0, 400, 250}, layer));
    auto box = std::make_shared<platform::View>(Rect{0, 0, 200, 250});
    box->layer().backgroundColor = Color{1, 1, 1, 0.5};
    window.contentView()->addSubview(box);
    window.makeKeyAndOrderFront();
    const auto commands = gpu.defaultDevice()->newCommandQueue();
    const auto pump = [&] { queue.runPending(); };

    // The window's content lies at the root's top left (no window manager).
    present(*layer, *commands, 0, 0, 1);
    ASSERT_TRUE(desktop_test::rootShows(server.display(), 300, 200, 0x0000FF, 3, pump));
    ASSERT_TRUE(desktop_test::rootShows(server.display(), 100, 200, 0x7F7FFF, 3, pump));
    ASSERT_TRUE(desktop_test::rootShows(server.display(), 300, 20, 0x7F7F7F, 3, pump));
    const std::uint64_t paints = system->paintsOf(window);

    // Neither GTK nor the main queue runs from here on: the GPU's thread shows each picture.
    for (const auto& [r, g, rgb, blended] :
         {std::tuple{1.0, 0.0, 0xFF0000u, 0xFF7F7Fu}, std::tuple{0.0, 1.0, 0x00FF00u, 0x7FFF7Fu}}) {
      present(*layer, *commands, r, g, 0);
      EXPECT_TRUE(desktop_test::waitForPixel(server.display(), 300, 200, rgb, 3));
      EXPECT_TRUE(desktop_test::waitForPixel(server.display(), 100, 200, blended, 3)) << "the box above it";
    }
    pump();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(system->paintsOf(window), paints) << "the rest of the window was not painted again";
    window.close();
    layer->presented()->set(nullptr);
  }
  platform::installBackendRoles(saved);
  system.reset();
  installedSystem = nullptr;
  gdk_display_sync(gdk);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  gdk_display_close(gdk);
}

}  // namespace
