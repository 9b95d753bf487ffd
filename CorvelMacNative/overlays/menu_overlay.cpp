/*
 * Lays translated labels over a target rectangle and takes them down on Esc. show rebuilds the
 * container's subviews from the boxes, arms two key monitors and brings the panel to the front;
 * hide reverses this. The boxes stay in lastBoxes_ while shown, so that updateHostBounds can run
 * show again over a new target. Esc reaches hide through the application's queue and a weak
 * pointer.
 */
#include "CorvelMacNative/overlays/menu_overlay.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "CorvelMacNative/overlays/overlay_geometry.h"
#include "CorvelMacNative/platform/api/windows/controls.h"
#include "CorvelMacNative/shared/hex_color.h"

namespace overlays {
namespace {

using platform::Color;
using platform::Rect;

constexpr std::uint16_t kEscKeyCode = 53;

}  // namespace

std::shared_ptr<MenuOverlayPanelController> MenuOverlayPanelController::make(
    platform::Application& application) {
  // The constructor is private, so make_shared cannot call it. A shared owner must exist before
  // show calls weak_from_this, or the Esc handler would hold an empty pointer and do nothing.
  std::shared_ptr<MenuOverlayPanelController> controller(new MenuOverlayPanelController(application));
  controller->build();
  return controller;
}

MenuOverlayPanelController::~MenuOverlayPanelController() { removeKeyMonitors(); }

void MenuOverlayPanelController::build() {
  panel_ = std::make_shared<platform::Panel>(application_, mainScreenFrame(application_),
                                             platform::style::nonactivatingPanel, platform::Backing::buffered,
                                             /*defer=*/false);
  applyOverlayPanelSettings(*panel_, kCollectionAllSpacesStationaryAuxiliary);
  panel_->ignoresMouseEvents = true;
  container_ = std::make_shared<platform::View>();
  panel_->setContentView(container_);
}

void MenuOverlayPanelController::show(const std::vector<MenuOverlayBox>& boxes) {
  lastBoxes_ = boxes;
  const Rect target = hostBounds_.value_or(mainScreenFrame(application_));
  panel_->setFrame(target, /*display=*/false);
  // Walks a copy, because removing a view changes the container's own list.
  for (const auto& view : std::vector(container_->subviews())) view->removeFromSuperview();
  for (const MenuOverlayBox& box : lastBoxes_) addBox(box, platform::size(target));
  addHintPill(platform::size(target));
  isVisible_ = true;

  // show can run while the overlay is already up; arming again without this would overwrite the
  // old ids and leave their monitors installed.
  removeKeyMonitors();
  const std::weak_ptr<MenuOverlayPanelController> weakSelf = weak_from_this();
  platform::MainQueue& queue = application_.queue();
  // hide removes the monitors, so it is queued rather than run inside a monitor's own callback.
  // The weak pointer lets a controller destroyed in the meantime be skipped.
  const auto onKey = [weakSelf, &queue](const platform::Event& event) {
    if (event.keyCode != kEscKeyCode) return;
    queue.async([weakSelf] {
      if (const auto self = weakSelf.lock()) self->hide(/*notify=*/true);
    });
  };
  const platform::EventMask keyDown = platform::eventMask(platform::EventType::keyDown);
  globalKeyMonitor_ = application_.addGlobalMonitor(keyDown, onKey);
  // The event is handed back unchanged, so watching for Esc does not swallow keys.
  localKeyMonitor_ = application_.addLocalMonitor(keyDown, [onKey](const platform::Event& event) {
    onKey(event);
    return std::optional<platform::Event>(event);
  });
  panel_->orderFrontRegardless();
}

void MenuOverlayPanelController::addBox(const MenuOverlayBox& box, platform::Size target) {
  const double x = box.x, y = box.y, w = box.w, h = box.h;
  const std::optional<std::string>& vi = box.vi;
  // NaN fails both comparisons and is skipped with the rest.
  if (!vi || vi->empty() || !(w > 0.005) || !(h > 0.005)) return;

  // The minimum size grows a box downward and to the right, its top left corner staying put: y 0.5
  // and h 0.02 in a target 1000 high give 20, raised to 24, so the bottom is 476 and the top 500.
  const double bh = std::max(h * target.height, 24.0);
  const double bw = std::max(w * target.width, 60.0);
  auto boxView = std::make_shared<platform::View>(
      Rect{x * target.width, target.height - y * target.height - bh, bw, bh});
  boxView->wantsLayer = true;
  Color background = shared::parseHexColor(box.bg, Color{0.05, 0.05, 0.05, 1});
  // Replaces whatever alpha the parsed colour had.
  background.alpha = 0.99;
  boxView->layer().backgroundColor = background;
  boxView->layer().cornerRadius = 3;

  auto label = std::make_shared<platform::Label>(*vi, Rect{4, 2, bw - 8, bh - 4});
  label->textColor = shared::parseHexColor(box.fg, Color{1, 1, 1, 1});
  // A 24-point box gets 12.96-point text; the cap of 18 takes over from a height of about 33.
  label->font = {std::min(0.54 * bh, 18.0), platform::FontWeight::semibold};
  label->lineBreakMode = platform::LineBreakMode::truncatingTail;
  label->maximumNumberOfLines = 2;
  boxView->addSubview(label);
  container_->addSubview(boxView);
}

void MenuOverlayPanelController::addHintPill(platform::Size target) {
  auto label = std::make_shared<platform::Label>(kMenuOverlayHint);
  label->font = {12, platform::FontWeight::semibold};
  label->textColor = {0.95, 0.95, 0.95, 0.95};
  const platform::Size text = label->fittingSize();
  // 12 points of padding on each side of the measured text; the pill's top edge is 18 points below
  // the target's.
  auto pill = std::make_shared<platform::View>(
      Rect{(target.width - (text.width + 24)) * 0.5, target.height - 46, text.width + 24, 28});
  pill->wantsLayer = true;
  pill->layer().backgroundColor = Color{0.05, 0.07, 0.12, 0.88};
  pill->layer().cornerRadius = 14;
  pill->layer().borderWidth = 1;
  pill->layer().borderColor = Color{0.22, 0.55, 0.98, 0.72};
  label->setFrame({12, (28 - text.height) * 0.5, text.width, text.height});
  pill->addSubview(label);
  container_->addSubview(pill);
}

void MenuOverlayPanelController::hide(bool notify) {
  const bool wasVisible = isVisible_;
  isVisible_ = false;
  lastBoxes_.clear();
  removeKeyMonitors();
  for (const auto& view : std::vector(container_->subviews())) view->removeFromSuperview();
  panel_->orderOut();
  // The callback comes last, when the overlay is fully down, and wasVisible keeps a second hide
  // from reporting again.
  if (notify && wasVisible && onDismissed) onDismissed();
}

void MenuOverlayPanelController::removeKeyMonitors() {
  if (globalKeyMonitor_) application_.removeMonitor(*globalKeyMonitor_);
  globalKeyMonitor_.reset();
  if (localKeyMonitor_) application_.removeMonitor(*localKeyMonitor_);
  localKeyMonitor_.reset();
}

void MenuOverlayPanelController::updateHostBounds(std::optional<Rect> rect) {
  // A missing or too small rectangle clears the bounds, so show falls back to the main screen.
  hostBounds_ = hostBoundsFrom(rect);
  if (isVisible_ && !lastBoxes_.empty()) show(std::vector(lastBoxes_));
}

}  // namespace overlays
