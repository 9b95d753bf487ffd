/*
 * Shows surfaces on a click-through panel laid over a host rectangle: the player's video, an
 * external window or the main screen. The setters record host and visibility state and, when it
 * changes, redraw the remembered surfaces through refresh(), which leads to render() unless
 * something suppresses the overlay. render() places the panel, rebuilds the flat layer when its
 * content hash has changed, updates the phone layer above it and fades in if needed. hide() fades
 * out and clears the layers afterwards, with a generation counter guarding against a show() in
 * between.
 */
#include "CorvelMacNative/overlays/screen_ar_overlay.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "CorvelMacNative/overlays/overlay_geometry.h"
#include "CorvelMacNative/platform/api/windows/animation.h"

namespace overlays {

using platform::Rect;

namespace {

// Separate keys let render() remove a running fade-out by name without touching a fade-in.
constexpr const char* kFadeOutKey = "sarFadeOut";
constexpr const char* kFadeInKey = "sarFadeIn";

}  // namespace

// The controller must be owned by a shared_ptr, because hide() calls weak_from_this().
std::shared_ptr<ScreenArOverlayPanelController> ScreenArOverlayPanelController::make(
    platform::Application& application, platform::WindowServer& windowServer) {
  std::shared_ptr<ScreenArOverlayPanelController> controller(
      new ScreenArOverlayPanelController(application, windowServer));
  controller->build();
  return controller;
}

void ScreenArOverlayPanelController::build() {
  panel_ = std::make_shared<platform::Panel>(application_, mainScreenFrame(application_),
                                             platform::style::nonactivatingPanel, platform::Backing::buffered,
                                             /*defer=*/false);
  applyOverlayPanelSettings(*panel_, kCollectionAllSpacesStationaryNoCycleAuxiliary);
  panel_->ignoresMouseEvents = true;
  container_ = std::make_shared<platform::View>();
  container_->wantsLayer = true;
  container_->setFlipped(true);
  flatContainerLayer_ = std::make_shared<platform::Layer>();
  phoneContainerLayer_ = std::make_shared<platform::Layer>();
  // Flipped like the view, so that y runs from the top in both layers.
  flatContainerLayer_->geometryFlipped = true;
  phoneContainerLayer_->geometryFlipped = true;
  container_->layer().addSublayer(flatContainerLayer_);
  container_->layer().addSublayer(phoneContainerLayer_);  // above the flat layer
  panel_->setContentView(container_);
}

// An external target or external bounds take precedence over the player. The HUD inset, capture
// sharing and player suppression apply only while this is true.
bool ScreenArOverlayPanelController::usesPlayerHost() const {
  return externalTargetWindowId_ == 0 && !externalHostBounds_ && playerHostBounds_ &&
         isHostSized(*playerHostBounds_);
}

// A popover hides the overlay over any host. After that an external target counts only by its own
// visibility, and the player's flags and the app's activity count only over the player; a plain
// screen host has no further condition.
bool ScreenArOverlayPanelController::isSuppressed() const {
  if (occludedByPopover_) return true;
  if (externalTargetWindowId_ != 0) return externalWindowOffscreen_;
  return usesPlayerHost() && (suppressedByPlayerWindow_ || !appIsActive_);
}

Rect ScreenArOverlayPanelController::hostRect() const {
  if (usesPlayerHost()) return *playerHostBounds_;
  if (externalHostBounds_ && isHostSized(*externalHostBounds_)) return *externalHostBounds_;
  return mainScreenFrame(application_);
}

// A host spanning two displays takes the scale of the one holding its centre. If no display holds
// it, the panel's screen, then the main screen, then 2.0 is used; the result is at least 1.
double ScreenArOverlayPanelController::drawingScale(const Rect& host) const {
  double factor = 2.0;
  const platform::Point centre{platform::midX(host), platform::midY(host)};
  const auto& screens = application_.screens();
  const auto holding = std::find_if(screens.begin(), screens.end(), [&](const platform::Display& s) {
    return platform::contains(s.frame, centre);
  });
  if (holding != screens.end()) {
    factor = holding->scale;
  } else if (const auto own = panel_->screen()) {
    factor = own->scale;
  } else if (const auto main = application_.mainScreen()) {
    factor = main->scale;
  }
  return std::max(factor, 1.0);
}

void ScreenArOverlayPanelController::show(const std::vector<ScreenArSurface>& surfaces,
                                          std::optional<bool> excludeCapture) {
  // Without a value the previous capture choice stays in force.
  if (excludeCapture) excludeFromCapture_ = *excludeCapture;
  if (surfaces.empty()) {
    hide();
    return;
  }
  if (externalTargetWindowId_ != 0) pollExternalTargetWindow();
  // Makes the completion of an earlier hide() stale, so that it cannot clear what is drawn now.
  ++hideGeneration_;
  const bool fadeIn = !(isVisible_ && panel_->isVisible() && container_->layer().opacity > 0.1);
  // Remembered even when suppressed, so that refresh() can draw the surfaces once the suppression
  // ends.
  lastSurfaces_ = surfaces;
  isVisible_ = true;
  if (isSuppressed()) {
    panel_->orderOut();
    return;
  }
  render(surfaces, fadeIn);
}

void ScreenArOverlayPanelController::refresh() {
  if (isVisible_ && !lastSurfaces_.empty() && !isSuppressed()) {
    // A panel that was ordered out fades back in; one already on screen is redrawn in place.
    // Ordering out below keeps the surfaces, so it can be undone by a later refresh.
    render(lastSurfaces_, !panel_->isVisible());
  } else {
    panel_->orderOut();
  }
}

void ScreenArOverlayPanelController::clearLayers() {
  flatContainerLayer_->removeAllSublayers();
  phoneContainerLayer_->removeAllSublayers();
}

void ScreenArOverlayPanelController::hide() {
  // If this hide takes generation 5 and a show() raises it to 6 during the fade, the completion
  // sees the mismatch and leaves the new content alone.
  const std::int64_t generation = ++hideGeneration_;
  isVisible_ = false;
  lastSurfaces_.clear();
  resetRenderCaches();
  platform::Layer& layer = container_->layer();
  // A second hide() during the fade finds the opacity already 0, so it clears and orders out at
  // once.
  if (panel_->isVisible() && layer.opacity > 0.02) {
    platform::Transaction::begin();
    const std::weak_ptr<ScreenArOverlayPanelController> weakSelf = weak_from_this();
    platform::Transaction::setCompletionBlock([weakSelf, generation] {
      const auto self = weakSelf.lock();
      if (!self || self->hideGeneration_ != generation || self->isVisible_) return;
      {
        platform::ScopedTransaction quiet(/*disableActions=*/true);
        self->clearLayers();
      }
      self->panel_->orderOut();
    });
    // Starts from the opacity on screen, so that hiding during a fade-in does not jump to full
    // opacity first.
    const double from = layer.presentationOpacity();
    layer.opacity = 0;
    layer.addAnimation(platform::BasicAnimation::of("opacity", from, 0.0, std::chrono::milliseconds(130),
                                                    platform::TimingFunction::easeIn()),
                       kFadeOutKey);
    platform::Transaction::commit();
  } else {
    {
      platform::ScopedTransaction quiet(/*disableActions=*/true);
      clearLayers();
      layer.opacity = 0;
    }
    panel_->orderOut();
  }
}

// Dropping the flat flag is essential when the layers get cleared: showing the same surfaces again
// gives the same hash and would otherwise leave the layer empty. Text images are kept for reuse
// until 97 have gathered.
void ScreenArOverlayPanelController::resetRenderCaches() {
  hasRenderedFlat_ = false;
  lastFlatContentHash_ = 0;
  phoneImage_ = {};
  if (blockTextImageCache_.size() >= 97) blockTextImageCache_.clear();
}

// Forces a redraw after a host change while keeping the cached text images.
void ScreenArOverlayPanelController::invalidateAndRefresh() {
  hasRenderedFlat_ = false;
  phoneImage_.hash = 0;  // the image stays but matches no hash now
  refresh();
}

void ScreenArOverlayPanelController::setOccludedByPopover(bool occluded) {
  if (occluded == occludedByPopover_) return;
  occludedByPopover_ = occluded;
  refresh();
}

void ScreenArOverlayPanelController::setSuppressedByPlayerWindow(bool suppressed) {
  if (suppressed == suppressedByPlayerWindow_) return;
  suppressedByPlayerWindow_ = suppressed;
  refresh();
}

void ScreenArOverlayPanelController::setFullscreenTopHudInset(double inset) {
  const double next = std::isnan(inset) ? 0 : std::max(inset, 0.0);
  // Compared with the stored inset, which ignored changes leave alone, so two steps of 0.3 add up
  // to 0.6 and take effect. The negated test also returns when the difference is NaN, as between
  // two infinities.
  if (!(std::abs(next - fullscreenTopHudInset_) >= 0.5)) return;
  fullscreenTopHudInset_ = next;
  hasRenderedFlat_ = false;
  refresh();
}

void ScreenArOverlayPanelController::setAppIsActive(bool active) {
  if (active == appIsActive_) return;
  appIsActive_ = active;
  // Over other hosts isSuppressed() does not read this flag, so there is nothing to redraw.
  if (usesPlayerHost()) refresh();
}

// Resets the popover, suppression and inset state, refreshing only for what was set. The player's
// bounds stay until setPlayerHostBounds() clears them.
void ScreenArOverlayPanelController::playerWindowClosed() {
  if (occludedByPopover_) {
    occludedByPopover_ = false;
    refresh();
  }
  if (suppressedByPlayerWindow_) {
    suppressedByPlayerWindow_ = false;
    refresh();
  }
  if (std::abs(fullscreenTopHudInset_) >= 0.5) {
    fullscreenTopHudInset_ = 0;
    hasRenderedFlat_ = false;
    refresh();
  }
}

void ScreenArOverlayPanelController::setPlayerHostBounds(std::optional<Rect> rect) {
  const std::optional<Rect> next = hostBoundsFrom(rect);
  const std::optional<Rect> old = playerHostBounds_;
  playerHostBounds_ = next;
  if (next) {
    if (!old || *old != *next) invalidateAndRefresh();
    return;
  }
  // Takes the panel off instead of moving it to the main screen. isVisible_ and the surfaces stay
  // set, so new bounds bring them back unless suppressed.
  if (!externalHostBounds_ && isVisible_) {
    resetRenderCaches();
    panel_->orderOut();
  } else if (old) {
    invalidateAndRefresh();
  }
}

void ScreenArOverlayPanelController::setExternalHostBounds(std::optional<Rect> rect) {
  if (rect && isHostSized(*rect)) {
    const auto& screens = application_.screens();
    const double primaryHeight = !screens.empty()            ? screens.front().frame.height
                                 : application_.mainScreen() ? application_.mainScreen()->frame.height
                                                             : kNoScreenFrame.height;
    // Turns y from the top of the primary screen into y from its bottom: with a height of 1080, a
    // window at y 100 and 400 high lands at 1080 - 100 - 400 = 580.
    const Rect converted{rect->x, primaryHeight - rect->y - rect->height, rect->width, rect->height};
    if (externalHostBounds_ == converted) return;
    externalHostBounds_ = converted;
  } else {
    // A missing or too small rectangle clears the bounds, and the host falls back to the player or
    // the main screen.
    if (!externalHostBounds_) return;
    externalHostBounds_.reset();
  }
  invalidateAndRefresh();
}

void ScreenArOverlayPanelController::setExternalTargetWindow(std::uint32_t windowId) {
  if (windowId == externalTargetWindowId_) {
    if (windowId != 0) pollExternalTargetWindow();
    return;
  }
  const std::uint32_t previous = externalTargetWindowId_;
  externalTargetWindowId_ = windowId;
  if (windowId != 0) {
    pollExternalTargetWindow();
    // Needed even if the bounds did not change, because leaving id 0 switches the suppression
    // rules. A change between two windows redraws through the poll when bounds or visibility
    // differ.
    if (previous == 0) invalidateAndRefresh();
    return;
  }
  // Cleared so that a later target does not inherit the old window's state.
  externalWindowOffscreen_ = false;
  setExternalHostBounds(std::nullopt);
  if (playerHostBounds_) invalidateAndRefresh();
}

void ScreenArOverlayPanelController::pollExternalTargetWindow() {
  if (externalTargetWindowId_ == 0) return;
  const bool before = externalWindowOffscreen_;
  const auto list = windowServer_.copyWindowInfo(platform::WindowListOption::includingWindow, false,
                                                 externalTargetWindowId_);
  if (!list || list->empty()) {
    // A window that is gone counts as off screen. Its last bounds are kept, and the surfaces
    // return if a later poll finds it again.
    externalWindowOffscreen_ = true;
    if (panel_->isVisible()) panel_->orderOut();
    return;
  }
  const platform::WindowInfo& info = list->front();
  const bool onScreen = info.isOnScreen.value_or(false);
  const platform::WindowBounds bounds = info.bounds.value_or(platform::WindowBounds{});
  const double x = bounds.x.value_or(0), y = bounds.y.value_or(0), w = bounds.width.value_or(0),
               h = bounds.height.value_or(0);
  // Must be set before the bounds, since setExternalHostBounds() may refresh and isSuppressed()
  // reads it. Usable means on screen and at least 200 x 120; a missing height counts as off
  // screen.
  externalWindowOffscreen_ = !bounds.height || w < 200 || !onScreen || h < 120;
  if (!externalWindowOffscreen_) setExternalHostBounds(Rect{x, y, w, h});
  if (externalWindowOffscreen_ != before) refresh();
}

void ScreenArOverlayPanelController::render(const std::vector<ScreenArSurface>& surfaces, bool fadeIn) {
  const Rect host = hostRect();
  const double scale = drawingScale(host);
  const double width = host.width, height = host.height;
  if (panel_->frame() != host) panel_->setFrame(host, /*display=*/false);
  if (container_->frame() != Rect{0, 0, width, height}) container_->setFrame({0, 0, width, height});
  const double hudInset = usesPlayerHost() ? fullscreenTopHudInset_ : 0;
  // Over an external window or a plain screen the panel is not shared with capture, whatever
  // excludeFromCapture_ says.
  panel_->sharingType = usesPlayerHost() && !excludeFromCapture_ ? platform::SharingType::readOnly
                                                                 : platform::SharingType::none;

  platform::Transaction::begin();
  // Stops implicit animations of the frame and content changes; the fade is added explicitly and
  // still runs.
  platform::Transaction::setDisableActions(true);
  flatContainerLayer_->setFrame({0, 0, width, height});
  phoneContainerLayer_->setFrame({0, 0, width, height});
  const std::int64_t hash = flatContentHash(width, height, scale, hudInset, surfaces);
  // The flag is tested as well as the hash, because cleared layers leave the last hash without
  // content.
  if (!hasRenderedFlat_ || hash != lastFlatContentHash_) {
    textImagesRendered_ +=
        buildFlatLayer(*flatContainerLayer_, blockTextImageCache_, width, height, scale, hudInset, surfaces);
    ++flatBuilds_;
    lastFlatContentHash_ = hash;
    hasRenderedFlat_ = true;
  }
  if (updatePhoneLayer(*phoneContainerLayer_, phoneImage_, width, height, surfaces)) ++phoneImagesRendered_;

  platform::Layer& layer = container_->layer();
  // A fade-in starts where a running fade-out has got to.
  const double from = std::min(std::max(panel_->isVisible() ? layer.presentationOpacity() : 0.0, 0.0), 0.95);
  // Removed only after the on-screen opacity has been read, so that a fade-out interrupted at 0.4
  // continues as a fade-in from 0.4.
  layer.removeAnimation(kFadeOutKey);
  if (fadeIn) {
    layer.opacity = 1;
    layer.addAnimation(platform::BasicAnimation::of("opacity", from, 1.0, std::chrono::milliseconds(170),
                                                    platform::TimingFunction::easeOut()),
                       kFadeInKey);
  } else {
    layer.opacity = 1;
  }
  platform::Transaction::commit();
  // Ordered front after the commit, with frame, contents and opacity already set.
  panel_->orderFrontRegardless();
}

}  // namespace overlays
