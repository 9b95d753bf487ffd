/*
 * Finds the rectangles overlays are placed over and applies their panels' common settings. Screens
 * are read from the application at each call, so a result can go stale when displays change.
 * Window bounds and fraction regions count y downward while screen frames count it upward, so both
 * are flipped here.
 */
#include "CorvelMacNative/overlays/overlay_geometry.h"

namespace overlays {

using platform::Rect;

bool isHostSized(const Rect& rect) { return rect.width >= 200 && rect.height >= 120; }

std::optional<Rect> hostBoundsFrom(const std::optional<Rect>& rect) {
  if (rect && isHostSized(*rect)) return rect;
  return std::nullopt;
}

Rect mainScreenFrame(const platform::Application& application) {
  const auto screen = application.mainScreen();
  return screen ? screen->frame : kNoScreenFrame;
}

Rect screenFrameUnderMouse(const platform::Application& application) {
  const platform::Point mouse = application.mouseLocation();
  for (const platform::Display& screen : application.screens()) {
    if (platform::contains(screen.frame, mouse)) return screen.frame;
  }
  if (const auto main = application.mainScreen()) return main->frame;
  if (!application.screens().empty()) return application.screens().front().frame;
  return kNoScreenFrame;
}

std::optional<Rect> screenFrameForWindowBounds(const platform::Application& application, const Rect& bounds) {
  const auto& screens = application.screens();
  if (screens.empty()) return std::nullopt;
  // The first screen's height is the pivot for every flip, whichever screen the window is on. At
  // 900 high, bounds with y 100 and height 200 have their centre at 700 and their flipped bottom
  // edge at 600.
  const double h0 = screens.front().frame.height;
  const platform::Point centre{platform::midX(bounds), h0 - platform::midY(bounds)};
  for (const platform::Display& screen : screens) {
    if (platform::contains(screen.frame, centre)) return screen.frame;
  }
  const Rect flipped{bounds.x, h0 - platform::maxY(bounds), bounds.width, bounds.height};
  std::optional<Rect> best;
  double bestArea = 0;
  for (const platform::Display& screen : screens) {
    const auto overlap = platform::intersection(screen.frame, flipped);
    if (!overlap) continue;
    const double area = overlap->width * overlap->height;
    // The strict comparison keeps the earlier of equal overlaps and ignores an overlap of zero
    // area.
    if (area > bestArea) {
      bestArea = area;
      best = screen.frame;
    }
  }
  return best;
}

bool isAttachedScreenFrame(const platform::Application& application, const Rect& frame) {
  for (const platform::Display& screen : application.screens()) {
    if (screen.frame == frame) return true;
  }
  return false;
}

Rect regionInView(const FractionRegion& region, platform::Size size) {
  // The default region in a view 1000 high starts at (1 - 0.76 - 0.19) * 1000 = 50 and is 190
  // high, so its top is at 240, 760 below the view's top.
  return {region.x * size.width, (1 - region.y - region.h) * size.height, region.w * size.width,
          region.h * size.height};
}

void applyOverlayPanelSettings(platform::Panel& panel, std::uint64_t collectionBehavior) {
  panel.releasedWhenClosed = false;
  panel.floatingPanel = true;
  panel.hidesOnDeactivate = false;
  panel.level = 1000;
  panel.collectionBehavior = collectionBehavior;
  panel.opaque = false;
  panel.backgroundColor = platform::Color{0, 0, 0, 0};
  panel.hasShadow = false;
  panel.sharingType = platform::SharingType::none;
}

}  // namespace overlays
