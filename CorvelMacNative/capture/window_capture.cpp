#include "CorvelMacNative/capture/window_capture.h"

#include <memory>
#include <mutex>

#include "CorvelMacNative/capture/raw_image_file.h"
#include "CorvelMacNative/platform/api/runloop/semaphore.h"
#include "CorvelMacNative/shared/standard_streams.h"

namespace capture {

namespace {

using namespace std::chrono_literals;

// One wait covers the content query and the screenshot.
constexpr platform::Duration kCaptureWait = 3000ms;

// The image slot: filled at most once by the screenshot's answer, read once the wait is over; an
// answer after that is dropped.
struct CaptureState {
  explicit CaptureState(platform::Clock& clock) : done(0, clock) {}
  platform::Semaphore done;
  std::mutex mutex;
  bool waitEnded = false;
  std::shared_ptr<const platform::Bitmap> image;
};

void configureWindowCapture(const std::shared_ptr<const platform::ShareableContent>& content,
                            const std::shared_ptr<CaptureState>& state, std::uint32_t id,
                            std::int32_t processId, platform::ScreenCapture& screenCapture) {
  if (!content) {
    state->done.signal();
    return;
  }
  platform::StreamConfiguration configuration;
  configuration.showsCursor = false;
  platform::ContentFilter filter;
  if (id != 0) {
    const platform::ShareableWindow* window = findWindow(*content, id);
    if (window == nullptr) {
      state->done.signal();
      return;
    }
    filter = platform::ContentFilter::desktopIndependentWindow(*window);
    configuration.width = truncatedPoints(window->frame.width);
    configuration.height = truncatedPoints(window->frame.height);
  } else {
    if (content->displays.empty()) {
      state->done.signal();
      return;
    }
    const platform::ShareableDisplay& display = content->displays.front();
    filter = platform::ContentFilter::display(display, ownApplications(*content, processId));
    configuration.width = display.width;
    configuration.height = display.height;
  }
  screenCapture.captureImage(
      filter, configuration,
      [state](std::shared_ptr<const platform::Bitmap> image, std::optional<platform::CaptureError>) {
        {
          std::lock_guard lock(state->mutex);
          if (!state->waitEnded) state->image = std::move(image);
        }
        state->done.signal();
      });
}

}  // namespace

int runWindowCapture(std::uint32_t id, const std::string& out, const CaptureServices& services) {
  if (services.osVersion < platform::OsVersion{14, 0, 0}) return 2;
  auto state = std::make_shared<CaptureState>(services.clock);
  platform::ScreenCapture& screenCapture = services.screenCapture;
  const std::int32_t processId = services.processId;
  // Only the display query is limited to on-screen windows, so a hidden window is still found.
  screenCapture.getShareableContent(false, id == 0,
                                    [state, id, processId, &screenCapture](auto content, auto) {
                                      configureWindowCapture(content, state, id, processId, screenCapture);
                                    });
  state->done.waitFor(kCaptureWait);
  std::shared_ptr<const platform::Bitmap> image;
  {
    std::lock_guard lock(state->mutex);
    state->waitEnded = true;
    image = std::move(state->image);
  }
  if (!image) return 2;
  if (!writeRawImageFile(image->view(), out)) return 3;
  shared::writeStdoutLine("OK");
  return 0;
}

}  // namespace capture
