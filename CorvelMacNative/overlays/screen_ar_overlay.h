// The screen AR overlay: a click-through panel exactly over a host rectangle (the player's video,
// a tracked game window, explicit bounds or the main screen) showing the host's translated text
// surfaces in place, with short fades. It decides which rectangle it covers, when it may be seen,
// whether screen capture sees it, and when its layers must be drawn again. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "CorvelMacNative/overlays/screen_ar_phone_layer.h"
#include "CorvelMacNative/overlays/screen_ar_surfaces.h"
#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/layer.h"
#include "CorvelMacNative/platform/api/windows/view.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/api/windows/window_server.h"

namespace overlays {

class ScreenArOverlayPanelController : public std::enable_shared_from_this<ScreenArOverlayPanelController> {
 public:
  // Builds the panel over the main screen, not shown.
  static std::shared_ptr<ScreenArOverlayPanelController> make(
      platform::Application& application,
      platform::WindowServer& windowServer = platform::systemWindowServer());
  ScreenArOverlayPanelController(const ScreenArOverlayPanelController&) = delete;
  ScreenArOverlayPanelController& operator=(const ScreenArOverlayPanelController&) = delete;

  // Shows the surfaces (an empty list hides); excludeCapture, when given, is kept for later shows.
  void show(const std::vector<ScreenArSurface>& surfaces, std::optional<bool> excludeCapture);
  // Hides with a 0.13 s fade.
  void hide();
  // Draws the last surfaces again when the overlay may be seen, else orders the panel out.
  void refresh();
  // The player's video rectangle in screen coordinates (kept only when at least 200 x 120).
  void setPlayerHostBounds(std::optional<platform::Rect> rect);
  // A game window to follow by its number; 0 stops following.
  void setExternalTargetWindow(std::uint32_t windowId);
  // Explicit bounds in display coordinates (origin at the top-left of the first screen).
  void setExternalHostBounds(std::optional<platform::Rect> rect);

  // The player window's flags, each refreshing the overlay when it changes: a popover over the
  // video, the player asking to hide overlays, the full-screen HUD band (negative as 0; changes
  // under 0.5 points are dropped, others draw the flat layer again), and the application's
  // activation (which matters only over the player).
  void setOccludedByPopover(bool occluded);
  void setSuppressedByPlayerWindow(bool suppressed);
  void setFullscreenTopHudInset(double inset);
  void setAppIsActive(bool active);
  // The player window closed: its popover, suppression and HUD band no longer apply.
  void playerWindowClosed();

  // Whether the overlay follows the player's video: no tracked window, no explicit bounds, and a
  // host-sized player rectangle.
  bool usesPlayerHost() const;
  bool isSuppressed() const;

 private:
  friend struct ScreenArOverlayProbe;  // the tests' view of the fields below

  ScreenArOverlayPanelController(platform::Application& application, platform::WindowServer& windowServer)
      : application_(application), windowServer_(windowServer) {}
  void build();
  void render(const std::vector<ScreenArSurface>& surfaces, bool fadeIn);
  void pollExternalTargetWindow();
  void resetRenderCaches();
  void invalidateAndRefresh();
  void clearLayers();
  platform::Rect hostRect() const;
  double drawingScale(const platform::Rect& host) const;

  std::shared_ptr<platform::Panel> panel_;
  std::shared_ptr<platform::View> container_;
  std::shared_ptr<platform::Layer> flatContainerLayer_;
  std::shared_ptr<platform::Layer> phoneContainerLayer_;
  std::optional<platform::Rect> playerHostBounds_;
  std::optional<platform::Rect> externalHostBounds_;
  std::uint32_t externalTargetWindowId_ = 0;
  bool externalWindowOffscreen_ = false;
  std::vector<ScreenArSurface> lastSurfaces_;
  bool occludedByPopover_ = false;
  bool suppressedByPlayerWindow_ = false;
  bool appIsActive_ = true;
  double fullscreenTopHudInset_ = 0;
  std::int64_t lastFlatContentHash_ = 0;
  bool hasRenderedFlat_ = false;
  PhoneImageCache phoneImage_;  // the hash and image of the last phone image
  BlockTextImageCache blockTextImageCache_;
  bool excludeFromCapture_ = false;
  bool isVisible_ = false;
  std::int64_t hideGeneration_ = 0;
  // What drawing has been done: flat layer builds, block text images and phone images rendered.
  int flatBuilds_ = 0;
  int textImagesRendered_ = 0;
  int phoneImagesRendered_ = 0;
  platform::Application& application_;
  platform::WindowServer& windowServer_;
};

}  // namespace overlays
