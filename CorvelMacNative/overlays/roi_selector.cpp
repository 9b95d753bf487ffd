/*
 * Lets the user drag out a rectangle over a screen or a given frame and reports it as fractions
 * with y from the top. The controller finds the target window, if need be activates its
 * application and waits, then puts up a dimmed panel whose view tracks the mouse. The view's
 * completion, the panel's cancel action and the key monitors all lead to one finishing step, and
 * the selecting flag lets only the first of them count. Starting and cancelling both drop a
 * pending activation.
 */
#include "CorvelMacNative/overlays/roi_selector.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "CorvelMacNative/overlays/region_drawing.h"
#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/system/workspace.h"
#include "CorvelMacNative/shared/game_window.h"

namespace overlays {
namespace {

using platform::Color;
using platform::Point;
using platform::Rect;

constexpr std::uint16_t kEscKeyCode = 53;
constexpr Color kWhite{1, 1, 1, 1};

}  // namespace

// The command counts as handled even when no action is set.
bool KeyableOverlayPanel::cancelOperation() {
  if (onCancelAction) onCancelAction();
  return true;
}

// Any purpose other than "quick" gets the subtitle wording; bounded chooses the variant for a
// selection inside a given frame.
std::string roiSelectorInstruction(const std::string& purpose, bool bounded) {
  if (purpose == "quick") {
    return bounded ? "Kéo chuột khoanh vùng chữ cần dịch nhanh trên khung PS5 · ESC để hủy"
                   : "Kéo chuột khoanh vùng chữ cần dịch nhanh · Nhấn ESC để hủy";
  }
  return bounded
             ? "Kéo chuột khoanh thẳng vùng phụ đề trên khung PS5 (Khung vàng = vùng hiện tại · ESC để hủy)"
             : "Kéo chuột khoanh vùng phụ đề mới (Khung vàng nét đứt là vùng hiện tại · ESC để hủy)";
}

// --- The view -------------------------------------------------------------------------------

void RoiSelectorView::draw(platform::GraphicsContext& context, const Rect&) {
  const double w = bounds().width, h = bounds().height;
  // Painting order matters: dimming, frame, current region and instruction come first, and the
  // drag rectangle last, so that it cuts through all of them.
  context.setFillColor({0, 0, 0, 0.42});
  context.fillRect(bounds());

  if (isBoundedFrame) {
    context.setLineWidth(2.5);
    context.setStrokeColor({0.23, 0.51, 0.96, 0.85});
    // Half of the 2.5 line falls outside its path, so an inset of 1.5 keeps the whole stroke
    // within the view.
    context.strokeRect(insetBy(bounds(), 1.5, 1.5));
  }

  if (purpose == "subtitle" && currentRoi && currentRoi->w > 0.01 && currentRoi->h > 0.01) {
    drawRegionWithTag(context, regionInView(*currentRoi, {w, h}), "Vùng phụ đề hiện tại", h, 0.12, 0.88);
  }

  const platform::AttributedText instruction =
      overlayText(roiSelectorInstruction(purpose, isBoundedFrame), 14, kWhite);
  const platform::Size text = platform::textEngine().measure(instruction);
  // Centred across the view, with 18 points of padding at each side and 9 above and below. For
  // text 400 wide in a view of 1440, x is (1440 - 436) / 2 = 502.
  const Rect pill{(w - text.width - 36) * 0.5, h - 64, text.width + 36, text.height + 18};
  context.setFillColor({0.06, 0.07, 0.1, 0.9});
  context.fillRoundedRect(pill, 10);
  context.setStrokeColor({1, 1, 1, 0.16});
  context.setLineWidth(1);
  context.strokeRoundedRect(pill, 10);
  drawTextAt(context, instruction, {pill.x + 18, pill.y + 9});

  if (startPt && curPt) {
    const Rect drag{std::min(startPt->x, curPt->x), std::min(startPt->y, curPt->y),
                    std::abs(curPt->x - startPt->x), std::abs(curPt->y - startPt->y)};
    // Copying the clear colour cuts the rectangle out of the dimming.
    context.save();
    context.setCompositingOperation(platform::CompositingOperation::copy);
    context.setFillColor({0, 0, 0, 0});
    context.fillRect(drag);
    // Ends the copy operation before the outline is stroked, so that the outline blends normally.
    context.restore();
    context.setLineWidth(2.5);
    context.setStrokeColor({0.18, 0.44, 0.95, 1});
    context.strokeRect(drag);
  }
}

bool RoiSelectorView::mouseDown(const platform::Event& event) {
  const Point p = convertFromWindow(event.locationInWindow);
  // Both points are set together, so a press already has a drag rectangle, of zero size, before
  // the mouse moves.
  startPt = p;
  curPt = p;
  setNeedsDisplay();
  return true;
}

bool RoiSelectorView::mouseDragged(const platform::Event& event) {
  curPt = convertFromWindow(event.locationInWindow);
  setNeedsDisplay();
  return true;
}

bool RoiSelectorView::mouseUp(const platform::Event& event) {
  // Esc during a drag clears the start point; the button release that follows must not report a
  // second result.
  if (!startPt) return true;
  const Point start = *startPt;
  const Point end = convertFromWindow(event.locationInWindow);
  // The points are kept in locals and cleared before the callback, so the view is already reset
  // when the controller hides the panel.
  startPt.reset();
  curPt.reset();
  setNeedsDisplay();
  const Rect r{std::min(start.x, end.x), std::min(start.y, end.y), std::abs(end.x - start.x),
               std::abs(end.y - start.y)};
  // A plain click or a slip of the hand reports no rectangle, which ends the selection like a
  // cancel. Dragging from (300, 200) to (100, 120) gives origin (100, 120) and size 200 x 80,
  // which passes; 10 x 40 does not.
  const bool bigEnough = r.width >= 16 && r.height >= 12;
  if (onComplete) onComplete(bigEnough ? std::optional(r) : std::nullopt, purpose);
  return true;
}

// Shared by the key handlers and the cancel command. Esc may arrive by more than one of these
// ways, which is harmless because the controller ignores a completion once the selection has
// ended.
void RoiSelectorView::cancel() {
  startPt.reset();
  curPt.reset();
  setNeedsDisplay();
  if (onComplete) onComplete(std::nullopt, purpose);
}

bool RoiSelectorView::keyDown(const platform::Event& event) {
  if (event.keyCode != kEscKeyCode) return View::keyDown(event);
  cancel();
  return true;
}

bool RoiSelectorView::performKeyEquivalent(const platform::Event& event) {
  if (event.keyCode != kEscKeyCode) return View::performKeyEquivalent(event);
  cancel();
  return true;
}

bool RoiSelectorView::cancelOperation() {
  cancel();
  return true;
}

// --- Finding the target window -------------------------------------------------------------

std::optional<TargetWindowMatch> findTargetWindow(const platform::Application& application,
                                                  platform::WindowServer& windowServer,
                                                  std::uint32_t targetId, bool preferGameWindow,
                                                  pid_t ownPid) {
  // Off-screen windows are listed too, so that a hidden target can still be found and its
  // application activated; isOnscreen carries the difference to the caller.
  const auto list =
      windowServer.copyWindowInfo(platform::WindowListOption::all, /*excludeDesktopElements=*/true);
  if (!list) return std::nullopt;
  std::optional<TargetWindowMatch> best;
  Rect bestBounds;
  double bestArea = -1;
  for (const platform::WindowInfo& info : *list) {
    if (!info.ownerPid || *info.ownerPid < 1 || *info.ownerPid == ownPid) continue;
    if (!info.number || *info.number == 0) continue;
    // The layer matters only when searching without an id: windows above or below layer 0 are
    // passed over, those with no layer given stay in. A window asked for by id may be on any
    // layer.
    if (targetId == 0 && info.layer && *info.layer != 0) continue;
    // Missing bounds become zeros and so fail the size test below.
    const platform::WindowBounds bounds = info.bounds.value_or(platform::WindowBounds{});
    const Rect rect{bounds.x.value_or(0), bounds.y.value_or(0), bounds.width.value_or(0),
                    bounds.height.value_or(0)};
    // NaN sizes fail these tests and are passed over as well.
    if (!(rect.width >= 320) || !(rect.height >= 200)) continue;
    // Window numbers and process ids are 32-bit; anything outside that range matches nothing.
    if (*info.number < 0 || *info.number > 0xFFFFFFFF || *info.ownerPid > 0x7FFFFFFF) continue;

    TargetWindowMatch match;
    match.windowId = static_cast<std::uint32_t>(*info.number);
    match.ownerPid = static_cast<std::int32_t>(*info.ownerPid);
    match.isOnscreen = info.isOnScreen.value_or(false);
    if (targetId != 0) {
      // A requested id is matched exactly and ends the search; there is no falling back to a game
      // window if it is absent.
      if (match.windowId != targetId) continue;
      best = match;
      bestBounds = rect;
      break;
    }
    // With neither an id nor preferGameWindow, no window can match and the result is empty.
    if (!preferGameWindow || !shared::isGameWindow(info.ownerName.value_or(""), info.name.value_or("")))
      continue;
    const double area = rect.width * rect.height;
    // The largest game window wins: 1280 x 720 = 921600 beats 800 x 600 = 480000. The strict
    // comparison keeps the earlier one in the list on a tie.
    if (area > bestArea) {
      bestArea = area;
      best = match;
      bestBounds = rect;
    }
  }
  if (!best) return std::nullopt;
  // The screen is looked up only for the winner; if its bounds lead to no screen, the one under
  // the mouse stands in.
  const std::optional<Rect> frame = screenFrameForWindowBounds(application, bestBounds);
  best->screenFrame = frame ? *frame : screenFrameUnderMouse(application);
  return best;
}

// --- The controller -------------------------------------------------------------------------

std::shared_ptr<RoiSelectorController> RoiSelectorController::make(platform::Application& application,
                                                                   platform::WindowServer& windowServer) {
  std::shared_ptr<RoiSelectorController> controller(new RoiSelectorController(application, windowServer));
  // Must follow the shared_ptr's creation, because build takes weak_from_this for its callbacks.
  controller->build();
  return controller;
}

RoiSelectorController::~RoiSelectorController() {
  // The monitors are registered with the application, not owned here, so they have to be taken off
  // explicitly.
  cancelPendingActivation();
  removeKeyMonitors();
}

void RoiSelectorController::build() {
  const std::weak_ptr<RoiSelectorController> weakSelf = weak_from_this();
  panel_ =
      std::make_shared<KeyableOverlayPanel>(application_, mainScreenFrame(application_),
                                            platform::style::nonactivatingPanel, platform::Backing::buffered,
                                            /*defer=*/false);
  applyOverlayPanelSettings(*panel_, kCollectionAllSpacesStationaryNoCycleAuxiliary);
  // The panel should take the keyboard in any case, not just when a view asks for it, since Esc
  // has to reach it.
  panel_->becomesKeyOnlyIfNeeded = false;
  panel_->ignoresMouseEvents = false;
  view_ = std::make_shared<RoiSelectorView>();
  panel_->setContentView(view_);
  panel_->onCancelAction = [weakSelf] {
    if (const auto self = weakSelf.lock()) self->cancelSelection();
  };
  view_->onComplete = [weakSelf](std::optional<Rect> rect, const std::string& purpose) {
    if (const auto self = weakSelf.lock()) self->finishSelection(rect, purpose);
  };
}

void RoiSelectorController::cancelPendingActivation() {
  pendingActivationWork_.cancel();
  pendingActivationWork_ = platform::WorkItem();
}

// Without the studio UI, or when no running application matches, the selection starts at once.
// Otherwise the target is brought forward first and the panel follows after a delay, so that
// activation does not end up over it.
void RoiSelectorController::beginSelection(const std::string& purpose,
                                           std::optional<FractionRegion> currentRoi,
                                           std::uint32_t targetWindowId, bool fromStudioUi) {
  cancelPendingActivation();
  const pid_t ownPid = ::getpid();
  const std::optional<TargetWindowMatch> match =
      findTargetWindow(application_, windowServer_, targetWindowId, fromStudioUi, ownPid);
  platform::Workspace& workspace = application_.workspace();
  if (fromStudioUi && match && workspace.runningApplication(match->ownerPid)) {
    workspace.activateApplication(match->ownerPid, /*ignoringOtherApps=*/true);
    const std::weak_ptr<RoiSelectorController> weakSelf = weak_from_this();
    // A window that is not on screen needs longer to appear, hence 520 instead of 90 ms.
    const auto delay = match->isOnscreen ? std::chrono::milliseconds(90) : std::chrono::milliseconds(520);
    const TargetWindowMatch first = *match;
    pendingActivationWork_ =
        application_.queue().asyncAfter(delay, [weakSelf, first, purpose, currentRoi, ownPid] {
          const auto self = weakSelf.lock();
          if (!self) return;
          self->pendingActivationWork_ = platform::WorkItem();
          // Searched again by id, because the window may have moved to another screen while it was
          // activated. If it has gone, the frame found the first time is used.
          const auto again =
              findTargetWindow(self->application_, self->windowServer_, first.windowId, false, ownPid);
          self->startOnScreen(again ? again->screenFrame : first.screenFrame, purpose, currentRoi);
        });
    return;
  }
  startOnScreen(match ? match->screenFrame : screenFrameUnderMouse(application_), purpose, currentRoi);
}

void RoiSelectorController::startOnScreen(const Rect& frame, const std::string& purpose,
                                          const std::optional<FractionRegion>& currentRoi) {
  activeScreenFrame_ = frame;
  // Reported before the panel appears, and only on this path; a selection inside a given rectangle
  // does not report a screen.
  if (onScreenSelected) onScreenSelected(frame);
  view_->purpose = purpose;
  view_->currentRoi = currentRoi;
  view_->isBoundedFrame = false;
  view_->startPt.reset();
  view_->curPt.reset();
  view_->setNeedsDisplay();
  showPanel(frame);
}

void RoiSelectorController::beginSelectionInRect(const std::string& purpose,
                                                 std::optional<FractionRegion> currentRoi, const Rect& rect) {
  // An activation still waiting would otherwise fire later and move the panel from this rectangle
  // to a whole screen.
  cancelPendingActivation();
  activeScreenFrame_ = rect;
  view_->purpose = purpose;
  view_->currentRoi = currentRoi;
  view_->isBoundedFrame = true;
  view_->startPt.reset();
  view_->curPt.reset();
  view_->setNeedsDisplay();
  showPanel(rect);
}

void RoiSelectorController::showPanel(const Rect& frame) {
  // Set before the monitors go in, because their handler ignores Esc while no selection is
  // running.
  isSelecting_ = true;
  installKeyMonitors();
  panel_->setFrame(frame, /*display=*/true);
  panel_->orderFrontRegardless();
  panel_->makeKeyWindow();
  // The view becomes first responder only after the panel is key, so that key events go straight
  // to its Esc handling.
  panel_->makeFirstResponder(view_.get());
  view_->setNeedsDisplay();
}

void RoiSelectorController::installKeyMonitors() {
  // Beginning again during a selection would otherwise leave the old pair registered with no
  // handle to remove it.
  removeKeyMonitors();
  const std::weak_ptr<RoiSelectorController> weakSelf = weak_from_this();
  platform::MainQueue& queue = application_.queue();
  // Whether the key is Esc during a selection; if so, the cancel is on its way.
  const auto cancelOnEsc = [weakSelf, &queue](const platform::Event& event) {
    const auto self = weakSelf.lock();
    if (!self || !self->isSelecting_ || event.keyCode != kEscKeyCode) return false;
    // Queued instead of called directly, because cancelling removes the monitor whose handler is
    // still running.
    queue.async([weakSelf] {
      if (const auto again = weakSelf.lock()) again->cancelSelection();
    });
    return true;
  };
  const platform::EventMask keyDown = platform::eventMask(platform::EventType::keyDown);
  // Returning no event swallows Esc, and other keys travel on unchanged. The global monitor covers
  // keys sent to other applications; it can only watch them.
  localKeyMonitor_ = application_.addLocalMonitor(keyDown, [cancelOnEsc](const platform::Event& event) {
    return cancelOnEsc(event) ? std::nullopt : std::optional<platform::Event>(event);
  });
  globalKeyMonitor_ = application_.addGlobalMonitor(
      keyDown, [cancelOnEsc](const platform::Event& event) { cancelOnEsc(event); });
}

void RoiSelectorController::removeKeyMonitors() {
  if (localKeyMonitor_) application_.removeMonitor(*localKeyMonitor_);
  localKeyMonitor_.reset();
  if (globalKeyMonitor_) application_.removeMonitor(*globalKeyMonitor_);
  globalKeyMonitor_.reset();
}

void RoiSelectorController::finishSelection(std::optional<Rect> rect, const std::string& purpose) {
  // A mouse release, the view's cancel and a queued Esc can follow one another; the first clears
  // the flag and the rest stop here.
  if (!isSelecting_) return;
  isSelecting_ = false;
  removeKeyMonitors();
  view_->startPt.reset();
  view_->curPt.reset();
  view_->setNeedsDisplay();
  // The view's own size is preferred because the rectangle is in its coordinates; the active frame
  // steps in when the view has no usable size.
  const double w = view_->bounds().width > 1 ? view_->bounds().width : activeScreenFrame_.width;
  const double h = view_->bounds().height > 1 ? view_->bounds().height : activeScreenFrame_.height;
  panel_->orderOut();
  // A cancelled or too small drag still takes down the panel and monitors, but reports no region.
  if (!rect) return;
  // Only the part inside the frame counts, so that no fraction runs past its edge.
  const std::optional<Rect> inside = platform::intersection(*rect, Rect{0, 0, w, h});
  if (!inside) return;
  const Rect& r = *inside;
  const double fw = std::max(w, 1.0), fh = std::max(h, 1.0);
  if (!onRoiSelected) return;
  // The vertical axis is turned over, so y comes from the rectangle's top edge. In a 1920 x 1080
  // view, x 480, y 108, 960 x 162 becomes x 0.25, y 1 - 270 / 1080 = 0.75, width 0.5 and height
  // 0.15. The limits keep the origin at or below 0.98 and each size at 0.01 or more.
  onRoiSelected(purpose, FractionRegion{std::max(std::min(r.x / fw, 0.98), 0.0),
                                        std::max(std::min(1 - platform::maxY(r) / fh, 0.98), 0.0),
                                        std::max(std::min(r.width / fw, 1.0), 0.01),
                                        std::max(std::min(r.height / fh, 1.0), 0.01)});
}

void RoiSelectorController::cancelSelection() {
  // Also covers the wait before the panel is up: the delayed start is dropped, and with no
  // selection running the call below returns at once.
  cancelPendingActivation();
  finishSelection(std::nullopt, view_->purpose);
}

}  // namespace overlays
