/*
 * Builds the two shapes of content filter and turns a stream's frame interval fraction into a
 * duration between zero and one hour.
 */
#include "CorvelMacNative/platform/api/capture/screen_capture.h"

#include <limits>

namespace platform {

ContentFilter ContentFilter::desktopIndependentWindow(const ShareableWindow& window) {
  ContentFilter filter;
  filter.kind = Kind::window;
  filter.windowId = window.windowId;
  return filter;
}

ContentFilter ContentFilter::display(const ShareableDisplay& display,
                                     std::vector<ShareableApplication> excluding,
                                     std::vector<std::uint32_t> exceptingWindows) {
  ContentFilter filter;
  filter.kind = Kind::display;
  filter.displayId = display.displayId;
  filter.excludedApplications = std::move(excluding);
  filter.exceptingWindows = std::move(exceptingWindows);
  return filter;
}

Duration StreamConfiguration::minimumFrameInterval() const {
  // Zero stands for no limit; returning here also keeps a zero timescale out of the division.
  if (minimumFrameIntervalValue <= 0 || minimumFrameIntervalTimescale <= 0) return Duration::zero();
  const double seconds = static_cast<double>(minimumFrameIntervalValue) / minimumFrameIntervalTimescale;
  // Capped before the cast so that a huge fraction cannot exceed what Duration holds; 1 / 60
  // passes unchanged at about 16.7 ms.
  if (seconds > 3600) return std::chrono::hours(1);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace platform
