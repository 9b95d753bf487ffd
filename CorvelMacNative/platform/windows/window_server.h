// The window server's window list: one dictionary record per window, front to back, any key of
// which may be missing, or no list at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/capture/scene_desktop.h"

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

// The stand-in: the scene's windows, and the windows of the current Application (this process,
// owner "Tessavane", numbers in the program's own range) in front of them. Call it on the main
// thread while an Application exists.
class SceneWindowServer final : public WindowServer {
 public:
  explicit SceneWindowServer(std::shared_ptr<const SceneDesktop> desktop, bool listMissing = false);

  std::optional<std::vector<WindowInfo>> copyWindowInfo(WindowListOption option, bool excludeDesktopElements,
                                                        std::uint32_t window = 0) override;

 private:
  std::shared_ptr<const SceneDesktop> desktop_;
  bool listMissing_;
};

// The process's window server, from the active scene ("windowServer": {"listMissing": true}
// makes it give no list).
WindowServer& systemWindowServer();

}  // namespace platform
