/*
 * Gathers the system's capture roles into one set and offers small helpers over shareable content.
 * The lookups work on a content snapshot passed in by the caller and keep no state of their own.
 */
#include "CorvelMacNative/capture/capture_services.h"

#include <unistd.h>

#include "CorvelMacNative/platform/api/backend_roles.h"
#include "CorvelMacNative/platform/api/text/unicode_text.h"

namespace capture {

CaptureServices systemCaptureServices() {
  return {platform::systemScreenCapture(), platform::systemWindowServer(), platform::realClock(),
          static_cast<std::int32_t>(::getpid()), platform::systemVersion()};
}

std::vector<platform::ShareableApplication> ownApplications(const platform::ShareableContent& content,
                                                            std::int32_t processId) {
  std::vector<platform::ShareableApplication> own;
  for (const platform::ShareableApplication& app : content.applications) {
    const std::string bundle = platform::lowercased(app.bundleIdentifier);
    const std::string name = platform::lowercased(app.applicationName);
    // The process id matches this process even when its names contain none of the words; the
    // words, in lower case like the names compared, catch related applications.
    if (app.processId == processId || bundle.find("tessavane") != std::string::npos ||
        name.find("tessavane") != std::string::npos || name.find("corvelmacnative") != std::string::npos) {
      own.push_back(app);
    }
  }
  return own;
}

const platform::ShareableWindow* findWindow(const platform::ShareableContent& content,
                                            std::uint32_t windowId) {
  for (const platform::ShareableWindow& window : content.windows) {
    // Points into the caller's content, so it is valid only while that window list lives
    // unchanged.
    if (window.windowId == windowId) return &window;
  }
  return nullptr;
}

std::int64_t truncatedPoints(double points) {
  constexpr double largest = 2147483647.0;
  // Written as a negation so that NaN, which fails every comparison, also gives 1. So 0.4 gives 1,
  // 1919.9 gives 1919 and infinity gives 2147483647.
  if (!(points >= 1)) return 1;
  return static_cast<std::int64_t>(points < largest ? points : largest);
}

}  // namespace capture
