// The region selector: a dimming, key-capable panel over a screen (the one holding the requested
// game window, else the one under the mouse) or over the player's video rectangle, on which the
// user drags the rectangle to recognise text in. The release reports "roi_selected" with the
// rectangle in fractions of the frame; Esc, a click or a drag below 16 x 12 ends it silently.
// Main thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvelMacNative/overlays/overlay_geometry.h"
#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/runloop/work_item.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/view.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/api/windows/window_server.h"

namespace overlays {

// The one overlay panel that becomes key, so that its view gets Esc; the cancel action calls
// onCancelAction and goes no further.
class KeyableOverlayPanel final : public platform::Panel {
 public:
  using Panel::Panel;
  std::function<void()> onCancelAction;

  bool canBecomeKeyWindow() const override { return true; }
  bool canBecomeMainWindow() const override { return false; }
  bool cancelOperation() override;
};

// The instruction shown for a purpose, on a screen or bounded to the player's video.
std::string roiSelectorInstruction(const std::string& purpose, bool bounded);

class RoiSelectorView final : public platform::View {
 public:
  explicit RoiSelectorView(const platform::Rect& frame = {}) : View(frame) {}

  std::string purpose = "subtitle";
  std::optional<FractionRegion> currentRoi;
  bool isBoundedFrame = false;
  // The dragged rectangle in view coordinates (nothing: cancelled) and the purpose.
  std::function<void(std::optional<platform::Rect>, const std::string&)> onComplete;
  std::optional<platform::Point> startPt;
  std::optional<platform::Point> curPt;

  bool acceptsFirstResponder() const override { return true; }
  void draw(platform::GraphicsContext& context, const platform::Rect& dirtyRect) override;
  bool mouseDown(const platform::Event& event) override;
  bool mouseDragged(const platform::Event& event) override;
  bool mouseUp(const platform::Event& event) override;
  bool keyDown(const platform::Event& event) override;
  bool performKeyEquivalent(const platform::Event& event) override;
  bool cancelOperation() override;

 private:
  void cancel();
};

struct TargetWindowMatch {
  std::uint32_t windowId = 0;
  std::int32_t ownerPid = 0;
  bool isOnscreen = false;
  platform::Rect screenFrame;
};

// The window to select on: with a target id, the listed window of that number; without one and
// with `preferGameWindow`, the largest game window (the earliest of equal areas). Windows of
// `ownPid`, without an owner or number, narrower than 320 or lower than 200, and (without a
// target id) off the normal layer are passed over.
std::optional<TargetWindowMatch> findTargetWindow(const platform::Application& application,
                                                  platform::WindowServer& windowServer,
                                                  std::uint32_t targetId, bool preferGameWindow,
                                                  pid_t ownPid);

class RoiSelectorController : public std::enable_shared_from_this<RoiSelectorController> {
 public:
  static std::shared_ptr<RoiSelectorController> make(
      platform::Application& application,
      platform::WindowServer& windowServer = platform::systemWindowServer());
  ~RoiSelectorController();
  RoiSelectorController(const RoiSelectorController&) = delete;
  RoiSelectorController& operator=(const RoiSelectorController&) = delete;

  // Starts a selection on a screen; from the Studio page, the game's application is activated
  // first and the selection follows 0.09 s (window on screen) or 0.52 s later.
  void beginSelection(const std::string& purpose, std::optional<FractionRegion> currentRoi,
                      std::uint32_t targetWindowId, bool fromStudioUi);
  // Starts a selection bounded to `rect` (the player's video rectangle, screen coordinates).
  void beginSelectionInRect(const std::string& purpose, std::optional<FractionRegion> currentRoi,
                            const platform::Rect& rect);
  // Ends a selection: with a rectangle (view coordinates), reports it.
  void finishSelection(std::optional<platform::Rect> rect, const std::string& purpose);
  void cancelSelection();

  // Receives the screen frame of each selection started on a screen.
  std::function<void(const platform::Rect&)> onScreenSelected;
  // Receives each finished selection: its purpose and the region as fractions of the frame it
  // was drawn in (y from the top).
  std::function<void(const std::string& purpose, const FractionRegion& region)> onRoiSelected;

 private:
  friend struct RoiSelectorProbe;  // the tests' view of the fields below

  RoiSelectorController(platform::Application& application, platform::WindowServer& windowServer)
      : application_(application), windowServer_(windowServer) {}
  void build();
  void startOnScreen(const platform::Rect& frame, const std::string& purpose,
                     const std::optional<FractionRegion>& currentRoi);
  void showPanel(const platform::Rect& frame);
  void installKeyMonitors();
  void removeKeyMonitors();
  void cancelPendingActivation();

  std::shared_ptr<KeyableOverlayPanel> panel_;
  std::shared_ptr<RoiSelectorView> view_;
  bool isSelecting_ = false;
  platform::Rect activeScreenFrame_ = kNoScreenFrame;
  platform::WorkItem pendingActivationWork_;
  std::optional<platform::EventMonitorId> localKeyMonitor_;
  std::optional<platform::EventMonitorId> globalKeyMonitor_;
  platform::Application& application_;
  platform::WindowServer& windowServer_;
};

}  // namespace overlays
