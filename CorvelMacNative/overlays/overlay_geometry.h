// What the small overlays share: regions in fractions of a target, the rule that makes a player
// rectangle count as host bounds, the screens they fall back on, and the settings of their
// panels. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/window.h"

namespace overlays {

// A region in fractions of its target rectangle, from the left and top edges.
struct FractionRegion {
  double x = 0.12;
  double y = 0.76;
  double w = 0.76;
  double h = 0.19;
  friend bool operator==(const FractionRegion&, const FractionRegion&) = default;
};

// Overlay geometry without any screen.
inline constexpr platform::Rect kNoScreenFrame{0, 0, 1440, 900};

// A player rectangle counts as host bounds only when at least 200 wide and 120 high.
bool isHostSized(const platform::Rect& rect);
std::optional<platform::Rect> hostBoundsFrom(const std::optional<platform::Rect>& rect);

// The main screen's frame, else kNoScreenFrame.
platform::Rect mainScreenFrame(const platform::Application& application);
// The frame of the first screen that contains the mouse, else of the main screen, else of the
// first screen, else kNoScreenFrame.
platform::Rect screenFrameUnderMouse(const platform::Application& application);
// The screen frame of window bounds given as the window list gives them (origin at the top left
// of the first screen, y downward): the first screen holding their centre, else the one they
// overlap most (the earliest of equal areas); nothing when they overlap none or there is no
// screen.
std::optional<platform::Rect> screenFrameForWindowBounds(const platform::Application& application,
                                                         const platform::Rect& bounds);
// Whether `frame` is exactly the frame of a screen attached now.
bool isAttachedScreenFrame(const platform::Application& application, const platform::Rect& frame);

// The region as a rectangle of a view `size` large whose y grows upward.
platform::Rect regionInView(const FractionRegion& region, platform::Size size);

// Collection behaviours of the overlay panels.
inline constexpr std::uint64_t kCollectionAllSpacesStationaryAuxiliary =
    platform::collection::canJoinAllSpaces | platform::collection::stationary |
    platform::collection::fullScreenAuxiliary;  // 273
inline constexpr std::uint64_t kCollectionAllSpacesNoCycleAuxiliary =
    platform::collection::canJoinAllSpaces | platform::collection::ignoresCycle |
    platform::collection::fullScreenAuxiliary;  // 321
inline constexpr std::uint64_t kCollectionAllSpacesStationaryNoCycleAuxiliary =
    kCollectionAllSpacesStationaryAuxiliary | platform::collection::ignoresCycle;  // 337

// Applies what every overlay panel shares: not released when closed, floating, level 1000,
// staying while the application is inactive, not opaque, a clear background, no shadow,
// excluded from capture, the given collection behaviour.
void applyOverlayPanelSettings(platform::Panel& panel, std::uint64_t collectionBehavior);

}  // namespace overlays
