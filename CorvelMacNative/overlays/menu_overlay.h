// The menu translation overlay: a click-through panel over the player's video (or the main
// screen) with one nearly opaque label box per recognised menu item and a hint pill at the top.
// Esc dismisses it and tells the host; the host's own hide is silent. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "CorvelMacNative/overlays/overlay_content.h"
#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/view.h"
#include "CorvelMacNative/platform/api/windows/window.h"

namespace overlays {

inline constexpr const char* kMenuOverlayHint =
    "Đang bật Dịch Menu · Thoát Menu game hoặc nhấn F8 / ESC để ẩn";

class MenuOverlayPanelController : public std::enable_shared_from_this<MenuOverlayPanelController> {
 public:
  // Builds the panel over the main screen, not shown.
  static std::shared_ptr<MenuOverlayPanelController> make(platform::Application& application);
  ~MenuOverlayPanelController();
  MenuOverlayPanelController(const MenuOverlayPanelController&) = delete;
  MenuOverlayPanelController& operator=(const MenuOverlayPanelController&) = delete;

  // Shows the boxes and the hint pill over the target and arms Esc.
  void show(const std::vector<MenuOverlayBox>& boxes);
  // Hides the overlay; with `notify`, a visible overlay reports its dismissal.
  void hide(bool notify);
  // The player's video rectangle (kept only when at least 200 x 120); a shown overlay with boxes
  // follows it at once.
  void updateHostBounds(std::optional<platform::Rect> rect);
  const std::optional<platform::Rect>& hostBounds() const { return hostBounds_; }

  // The user dismissed the shown overlay (Esc).
  std::function<void()> onDismissed;

 private:
  friend struct MenuOverlayProbe;  // the tests' view of the fields below

  explicit MenuOverlayPanelController(platform::Application& application) : application_(application) {}
  void build();
  void addBox(const MenuOverlayBox& box, platform::Size target);
  void addHintPill(platform::Size target);
  void removeKeyMonitors();

  std::shared_ptr<platform::Panel> panel_;
  std::shared_ptr<platform::View> container_;
  std::optional<platform::EventMonitorId> globalKeyMonitor_;
  std::optional<platform::EventMonitorId> localKeyMonitor_;
  std::vector<MenuOverlayBox> lastBoxes_;
  bool isVisible_ = false;
  platform::Application& application_;
  std::optional<platform::Rect> hostBounds_;
};

}  // namespace overlays
