// The window server's window list: one dictionary record per window, front to back, any key of
// which may be missing, or no list at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct WindowBounds {
  std::optional<double> x;  // origin at the top left of the primary display, points
  std::optional<double> y;
  std::optional<double> width;
  std::optional<double> height;
};

struct WindowInfo {
  std::optional<std::int64_t> number;
  std::optional<std::int64_t> ownerPid;
  std::optional<std::string> ownerName;
  std::optional<std::string> name;
  std::optional<std::int64_t> layer;
  std::optional<WindowBounds> bounds;
  std::optional<bool> isOnScreen;
  std::optional<std::int64_t> sharingState;  // 0 none, 1 read-only, 2 read-write
};

enum class WindowListOption {
  all,             // every window, on screen or not
  onScreenOnly,    // the windows on screen
  includingWindow  // only the window given by number
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  // Nothing when the window server gives no list.
  virtual std::optional<std::vector<WindowInfo>> copyWindowInfo(WindowListOption option,
                                                                bool excludeDesktopElements,
                                                                std::uint32_t window = 0) = 0;
};

// The process's window server, as the installed backend gives it.
WindowServer& systemWindowServer();

}  // namespace platform
