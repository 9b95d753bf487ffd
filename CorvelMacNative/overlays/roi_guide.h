// The region guide: a click-through panel that shows the recognition region as a dashed yellow
// rectangle with a small label over the player's video, the preferred screen or the screen under
// the mouse, until hidden or for the time of a flash. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "CorvelMacNative/overlays/overlay_geometry.h"
#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/runloop/work_item.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/view.h"
#include "CorvelMacNative/platform/api/windows/window.h"

namespace overlays {

class RoiGuideOverlayView final : public platform::View {
 public:
  explicit RoiGuideOverlayView(const platform::Rect& frame = {}) : View(frame) {}

  FractionRegion roi;  // y from the top
  std::string labelText = "Vùng quét phụ đề (OCR)";

  void draw(platform::GraphicsContext& context, const platform::Rect& dirtyRect) override;
};

// How long a flash of `durationMs` stays: at least 400 ms, saturating instead of overflowing.
platform::Duration flashDuration(std::int64_t durationMs);

class RoiGuideOverlayController : public std::enable_shared_from_this<RoiGuideOverlayController> {
 public:
  static std::shared_ptr<RoiGuideOverlayController> make(platform::Application& application);
  ~RoiGuideOverlayController();
  RoiGuideOverlayController(const RoiGuideOverlayController&) = delete;
  RoiGuideOverlayController& operator=(const RoiGuideOverlayController&) = delete;

  // Shows (or hides) the guide; a region and a non-empty label replace the stored ones.
  void setGuide(bool visible, std::optional<FractionRegion> region, std::optional<std::string> label);
  // Shows the guide for max(durationMs, 400) milliseconds.
  void flash(std::int64_t durationMs, const std::string& label, const FractionRegion& region);
  // The player's video rectangle (kept only when at least 200 x 120); a visible guide moves at once.
  void updateHostBounds(std::optional<platform::Rect> rect);
  // A region selection started on this screen: it becomes the preferred one; nothing moves now.
  void preferScreen(const platform::Rect& screenFrame) { preferredScreenFrame_ = screenFrame; }
  // Host bounds, else the preferred screen while it is attached, else the screen under the mouse.
  platform::Rect targetFrame() const;
  const std::optional<platform::Rect>& hostBounds() const { return hostBounds_; }
  const std::optional<platform::Rect>& preferredScreenFrame() const { return preferredScreenFrame_; }

 private:
  friend struct RoiGuideProbe;  // the tests' view of the fields below

  explicit RoiGuideOverlayController(platform::Application& application) : application_(application) {}
  void build();
  void cancelFlash();

  std::shared_ptr<platform::Panel> panel_;
  std::shared_ptr<RoiGuideOverlayView> view_;
  platform::WorkItem flashTimer_;
  std::optional<platform::Rect> hostBounds_;
  std::optional<platform::Rect> preferredScreenFrame_;

  platform::Application& application_;
};

}  // namespace overlays
