#include "CorvelMacNative/overlays/screen_ar_overlay.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "CorvelMacNative/overlays/overlay_geometry.h"
#include "CorvelMacNative/platform/api/windows/animation.h"

namespace overlays {

using platform::Rect;

namespace {

constexpr const char* kFadeOutKey = "sarFadeOut";
constexpr const char* kFadeInKey = "sarFadeIn";

}  // namespace

std::shared_ptr<ScreenArOverlayPanelController> ScreenArOverlayPanelController::make(
    platform::Application& application, platform::WindowServer& windowServer) {
  std::shared_ptr<ScreenArOverlayPanelController> controller(
      new ScreenArOverlayPanelController(application, windowServer));
  controller->build();
  return controller;
}

void ScreenArOverlayPanelController::build() {
  panel = std::make_shared<platform::Panel>(application_, mainScreenFrame(application_),
                                            platform::style::nonactivatingPanel, platform::Backing::buffered,
                                            /*defer=*/false);
  applyOverlayPanelSettings(*panel, kCollectionAllSpacesStationaryNoCycleAuxiliary);
  panel->ignoresMouseEvents = true;
  container = std::make_shared<platform::View>();
  container->wantsLayer = true;
  container->setFlipped(true);
  flatContainerLayer = std::make_shared<platform::Layer>();
  phoneContainerLayer = std::make_shared<platform::Layer>();
  flatContainerLayer->geometryFlipped = true;
  phoneContainerLayer->geometryFlipped = true;
  container->layer().addSublayer(flatContainerLayer);
  container->layer().addSublayer(phoneContainerLayer);  // above the flat layer
  panel->setContentView(container);
}

bool ScreenArOverlayPanelController::usesPlayerHost() const {
  return externalTargetWindowId == 0 && !externalHostBounds && playerHostBounds &&
         isHostSized(*playerHostBounds);
}

bool ScreenArOverlayPanelController::isSuppressed() const {
  if (occludedByPopover) return true;
  if (externalTargetWindowId != 0) return externalWindowOffscreen;
  return usesPlayerHost() && (suppressedByPlayerWindow || !appIsActive);
}

Rect ScreenArOverlayPanelController::hostRect() const {
  if (usesPlayerHost()) return *playerHostBounds;
  if (externalHostBounds && isHostSized(*externalHostBounds)) return *externalHostBounds;
  return mainScreenFrame(application_);
}

double ScreenArOverlayPanelController::drawingScale(const Rect& host) const {
  double factor = 2.0;
  const platform::Point centre{platform::midX(host), platform::midY(host)};
  const auto& screens = application_.screens();
  const auto holding = std::find_if(screens.begin(), screens.end(), [&](const platform::Display& s) {
    return platform::contains(s.frame, centre);
  });
  if (holding != screens.end()) {
    factor = holding->scale;
  } else if (const auto own = panel->screen()) {
    factor = own->scale;
  } else if (const auto main = application_.mainScreen()) {
    factor = main->scale;
  }
  return std::max(factor, 1.0);
}

void ScreenArOverlayPanelController::show(const std::vector<nlohmann::json>& surfaces,
                                          std::optional<bool> excludeCapture) {
  if (excludeCapture) excludeFromCapture = *excludeCapture;
  if (surfaces.empty()) {
    hide();
    return;
  }
  if (externalTargetWindowId != 0) pollExternalTargetWindow();
  ++hideGeneration;
  const bool fadeIn = !(isVisible && panel->isVisible() && container->layer().opacity > 0.1);
  lastSurfaces = surfaces;
  isVisible = true;
  if (isSuppressed()) {
    panel->orderOut();
    return;
  }
  render(surfaces, fadeIn);
}

void ScreenArOverlayPanelController::refresh() {
  if (isVisible && !lastSurfaces.empty() && !isSuppressed()) {
    render(lastSurfaces, !panel->isVisible());
  } else {
    panel->orderOut();
  }
}

void ScreenArOverlayPanelController::clearLayers() {
  flatContainerLayer->removeAllSublayers();
  phoneContainerLayer->removeAllSublayers();
}

void ScreenArOverlayPanelController::hide() {
  const std::int64_t generation = ++hideGeneration;
  isVisible = false;
  lastSurfaces.clear();
  resetRenderCaches();
  platform::Layer& layer = container->layer();
  if (panel->isVisible() && layer.opacity > 0.02) {
    platform::Transaction::begin();
    const std::weak_ptr<ScreenArOverlayPanelController> weakSelf = weak_from_this();
    platform::Transaction::setCompletionBlock([weakSelf, generation] {
      const auto self = weakSelf.lock();
      if (!self || self->hideGeneration != generation || self->isVisible) return;
      {
        platform::ScopedTransaction quiet(/*disableActions=*/true);
        self->clearLayers();
      }
      self->panel->orderOut();
    });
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
    panel->orderOut();
  }
}

void ScreenArOverlayPanelController::resetRenderCaches() {
  hasRenderedFlat = false;
  lastFlatContentHash = 0;
  phoneImage = {};
  if (blockTextImageCache.size() >= 97) blockTextImageCache.clear();
}

void ScreenArOverlayPanelController::invalidateAndRefresh() {
  hasRenderedFlat = false;
  phoneImage.hash = 0;  // the image stays but matches no hash now
  refresh();
}

void ScreenArOverlayPanelController::setOccludedByPopover(bool occluded) {
  if (occluded == occludedByPopover) return;
  occludedByPopover = occluded;
  refresh();
}

void ScreenArOverlayPanelController::setSuppressedByPlayerWindow(bool suppressed) {
  if (suppressed == suppressedByPlayerWindow) return;
  suppressedByPlayerWindow = suppressed;
  refresh();
}

void ScreenArOverlayPanelController::setFullscreenTopHudInset(double inset) {
  const double next = std::isnan(inset) ? 0 : std::max(inset, 0.0);
  if (!(std::abs(next - fullscreenTopHudInset) >= 0.5)) return;
  fullscreenTopHudInset = next;
  hasRenderedFlat = false;
  refresh();
}

void ScreenArOverlayPanelController::setAppIsActive(bool active) {
  if (active == appIsActive) return;
  appIsActive = active;
  if (usesPlayerHost()) refresh();
}

void ScreenArOverlayPanelController::playerWindowClosed() {
  if (occludedByPopover) {
    occludedByPopover = false;
    refresh();
  }
  if (suppressedByPlayerWindow) {
    suppressedByPlayerWindow = false;
    refresh();
  }
  if (std::abs(fullscreenTopHudInset) >= 0.5) {
    fullscreenTopHudInset = 0;
    hasRenderedFlat = false;
    refresh();
  }
}

void ScreenArOverlayPanelController::setPlayerHostBounds(std::optional<Rect> rect) {
  const std::optional<Rect> next = hostBoundsFrom(rect);
  const std::optional<Rect> old = playerHostBounds;
  playerHostBounds = next;
  if (next) {
    if (!old || *old != *next) invalidateAndRefresh();
    return;
  }
  if (!externalHostBounds && isVisible) {
    resetRenderCaches();
    panel->orderOut();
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
    const Rect converted{rect->x, primaryHeight - rect->y - rect->height, rect->width, rect->height};
    if (externalHostBounds == converted) return;
    externalHostBounds = converted;
  } else {
    if (!externalHostBounds) return;
    externalHostBounds.reset();
  }
  invalidateAndRefresh();
}

void ScreenArOverlayPanelController::setExternalTargetWindow(std::uint32_t windowId) {
  if (windowId == externalTargetWindowId) {
    if (windowId != 0) pollExternalTargetWindow();
    return;
  }
  const std::uint32_t previous = externalTargetWindowId;
  externalTargetWindowId = windowId;
  if (windowId != 0) {
    pollExternalTargetWindow();
    if (previous == 0) invalidateAndRefresh();
    return;
  }
  externalWindowOffscreen = false;
  setExternalHostBounds(std::nullopt);
  if (playerHostBounds) invalidateAndRefresh();
}

void ScreenArOverlayPanelController::pollExternalTargetWindow() {
  if (externalTargetWindowId == 0) return;
  const bool before = externalWindowOffscreen;
  const auto list = windowServer_.copyWindowInfo(platform::WindowListOption::includingWindow, false,
                                                 externalTargetWindowId);
  if (!list || list->empty()) {
    externalWindowOffscreen = true;
    if (panel->isVisible()) panel->orderOut();
    return;
  }
  const platform::WindowInfo& info = list->front();
  const bool onScreen = info.isOnScreen.value_or(false);
  const platform::WindowBounds bounds = info.bounds.value_or(platform::WindowBounds{});
  const double x = bounds.x.value_or(0), y = bounds.y.value_or(0), w = bounds.width.value_or(0),
               h = bounds.height.value_or(0);
  externalWindowOffscreen = !bounds.height || w < 200 || !onScreen || h < 120;
  if (!externalWindowOffscreen) setExternalHostBounds(Rect{x, y, w, h});
  if (externalWindowOffscreen != before) refresh();
}

void ScreenArOverlayPanelController::render(const std::vector<nlohmann::json>& surfaces, bool fadeIn) {
  const Rect host = hostRect();
  const double scale = drawingScale(host);
  const double width = host.width, height = host.height;
  if (panel->frame() != host) panel->setFrame(host, /*display=*/false);
  if (container->frame() != Rect{0, 0, width, height}) container->setFrame({0, 0, width, height});
  const double hudInset = usesPlayerHost() ? fullscreenTopHudInset : 0;
  panel->sharingType =
      usesPlayerHost() && !excludeFromCapture ? platform::SharingType::readOnly : platform::SharingType::none;

  platform::Transaction::begin();
  platform::Transaction::setDisableActions(true);
  flatContainerLayer->setFrame({0, 0, width, height});
  phoneContainerLayer->setFrame({0, 0, width, height});
  const std::int64_t hash = flatContentHash(width, height, scale, hudInset, surfaces);
  if (!hasRenderedFlat || hash != lastFlatContentHash) {
    textImagesRendered +=
        buildFlatLayer(*flatContainerLayer, blockTextImageCache, width, height, scale, hudInset, surfaces);
    ++flatBuilds;
    lastFlatContentHash = hash;
    hasRenderedFlat = true;
  }
  if (updatePhoneLayer(*phoneContainerLayer, phoneImage, width, height, surfaces)) ++phoneImagesRendered;

  platform::Layer& layer = container->layer();
  // A fade-in starts where a running fade-out has got to.
  const double from = std::min(std::max(panel->isVisible() ? layer.presentationOpacity() : 0.0, 0.0), 0.95);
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
  panel->orderFrontRegardless();
}

}  // namespace overlays
