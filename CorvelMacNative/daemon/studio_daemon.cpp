#include "CorvelMacNative/daemon/studio_daemon.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/daemon/studio_app_delegate.h"
#include "CorvelMacNative/platform/drawing/png_writer.h"
#include "CorvelMacNative/platform/windows/layer_renderer.h"
#include "CorvelMacNative/platform/windows/scripted_input.h"
#include "CorvelMacNative/shared/standard_streams.h"

namespace shell {

namespace {

// With CORVEL_PLATFORM_SCREENSHOT naming a file, the main screen as it stands when the
// application has terminated is written there as a PNG: how a headless run shows what it showed.
void writeExitScreenshot(const platform::Application& application) {
  const char* path = std::getenv("CORVEL_PLATFORM_SCREENSHOT");
  if (!path || !*path) return;
  const std::optional<platform::Display> screen = application.mainScreen();
  const std::optional<platform::Bitmap> image =
      screen ? platform::renderScreen(application, *screen) : std::nullopt;
  if (!image || !platform::writePngFile(image->view(), path)) {
    std::fprintf(stderr, "CorvelMacNative: could not write the screenshot to %s\n", path);
  }
}

// The scene's scripted input; a malformed one ends the program as a malformed scene does.
std::vector<platform::ScriptedInputStep> sceneScriptedInput() {
  try {
    return platform::parseScriptedInput(platform::activeScene().document);
  } catch (const platform::SceneError& error) {
    shared::writeStderrLine(std::string("CorvelMacNative: scene file: ") + error.what());
    std::fflush(nullptr);
    std::_Exit(2);
  }
}

}  // namespace

void runStudioDaemon(const platform::Url& studioUrl) {
  platform::Application application(platform::MainQueue::shared());
  application.setActivationPolicy(platform::ActivationPolicy::regular);
  platform::ScriptedInput scriptedInput(application, sceneScriptedInput());
  DaemonServices services;
  services.commandsRan = [&scriptedInput](std::uint64_t count) { scriptedInput.commandsRan(count); };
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

}  // namespace shell
