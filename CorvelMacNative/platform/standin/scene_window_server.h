// The stand-in window server: the scene's windows and this program's own in front of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "CorvelMacNative/platform/api/windows/window_server.h"
#include "CorvelMacNative/platform/standin/scene_desktop.h"

namespace platform {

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

}  // namespace platform
