#include "CorvelMacNative/daemon/studio_daemon.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "CorvelMacNative/daemon/studio_app_delegate.h"
#include "CorvelMacNative/platform/drawing/png_writer.h"
#include "CorvelMacNative/platform/windows/layer_renderer.h"

namespace shell {

namespace {

// With CORVEL_PLATFORM_SCREENSHOT naming a file, the main screen as it stands when the
// application has terminated is written there as a PNG: how a headless run shows what it showed.
void writeExitScreenshot(const platform::Application& application) {
  const char* path = std::getenv("CORVEL_PLATFORM_SCREENSHOT");
  if (!path || !*path) return;
  const std::optional<platform::Display> screen = application.mainScreen();
  const std::optional<platform::Bitmap> image = screen ? platform::renderScreen(application, *screen) : std::nullopt;
  if (!image || !platform::writePngFile(image->view(), path)) {
    std::fprintf(stderr, "CorvelMacNative: could not write the screenshot to %s\n", path);
  }
}

}  // namespace

void runStudioDaemon(const platform::Url& studioUrl) {
  platform::Application application(platform::MainQueue::shared());
  application.setActivationPolicy(platform::ActivationPolicy::regular);
  const auto delegate = std::make_shared<StudioAppDelegate>(studioUrl, application);
  application.setDelegate(delegate);
  application.run();
  writeExitScreenshot(application);
  // The standard-input reader may still be blocked on its input and may submit to the main
  // queue at any moment; ending without static destructors keeps it away from a torn-down
  // queue. Everything the daemon wrote goes out first.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace shell
