#include "CorvelMacNative/daemon/studio/studio_daemon.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/daemon/studio/studio_app_delegate.h"
#include "CorvelMacNative/platform/api/backend_roles.h"
#include "CorvelMacNative/platform/api/drawing/png_writer.h"
#include "CorvelMacNative/shared/standard_streams.h"

namespace studio {

namespace {

// With CORVEL_PLATFORM_SCREENSHOT naming a file, the main screen as it stands when the
// application has terminated is written there as a PNG: how a headless run shows what it showed.
void writeExitScreenshot(const platform::Application& application) {
  const char* path = std::getenv("CORVEL_PLATFORM_SCREENSHOT");
  if (!path || !*path) return;
  const std::optional<platform::Display> screen = application.mainScreen();
  const std::optional<platform::Bitmap> image =
      screen && platform::backendRoles().screenImage
          ? platform::backendRoles().screenImage(application, *screen)
          : std::nullopt;
  if (!image || !platform::writePngFile(image->view(), path)) {
    std::fprintf(stderr, "CorvelMacNative: could not write the screenshot to %s\n", path);
  }
}

}  // namespace

void runStudioDaemon(const platform::Url& studioUrl) {
  platform::Application application(platform::MainQueue::shared());
  application.setActivationPolicy(platform::ActivationPolicy::regular);
  // Input the backend plays as host commands run (the stand-in's scene scripts it).
  const std::unique_ptr<platform::PacedInput> pacedInput =
      platform::backendRoles().pacedInput ? platform::backendRoles().pacedInput(application) : nullptr;
  DaemonServices services;
  if (pacedInput)
    services.commandsRan = [&pacedInput](std::uint64_t count) { pacedInput->commandsRan(count); };
  const auto delegate = std::make_shared<StudioAppDelegate>(studioUrl, application, std::move(services));
  application.setDelegate(delegate);
  application.run();
  writeExitScreenshot(application);
  // The standard-input reader may still be blocked on its input and may submit to the main
  // queue at any moment; ending without static destructors keeps it away from a torn-down
  // queue. Everything the daemon wrote goes out first.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace studio
