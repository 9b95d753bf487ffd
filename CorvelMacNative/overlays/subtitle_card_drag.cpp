// Drag mode of the subtitle card: the user places the card by hand, every step reports the new
// anchor to the host, and Esc, Return, keypad Enter or the lock button end it.
#include <algorithm>
#include <cstdint>

#include "CorvelMacNative/overlays/subtitle_card.h"

namespace overlays {
namespace {

constexpr std::uint16_t kEscapeKey = 53;
constexpr std::uint16_t kReturnKey = 36;
constexpr std::uint16_t kKeypadEnterKey = 76;

bool endsDragMode(const platform::Event& event) {
  return event.keyCode == kEscapeKey || event.keyCode == kReturnKey || event.keyCode == kKeypadEnterKey;
}

// The current line of the sample preview: a speaker other than the sample history rows'.
constexpr const char* kSampleSpeaker = "Tuấn";
constexpr const char* kSampleVi = "Tối nay tôi sẽ cùng mọi người đi săn, nhớ chờ tôi ở cổng làng nhé...";
constexpr const char* kSampleEn =
    "I'm joining everyone on the hunt tonight, wait for me at the village gate...";

}  // namespace

void SubtitleOverlayPanelController::setDragMode(bool enabled) {
  if (!enabled) {
    leaveDragMode();
    return;
  }
  isDragMode_ = true;
  panel_->ignoresMouseEvents = false;
  dragBar_->setHidden(false);

  if (!lastViRaw_.empty()) {
    // Drag mode over the line on screen: only the look changes.
    applyStyle();
    relayout();
  } else {
    isSamplePreview_ = true;
    gameClearedActiveLine_ = false;
    lastSeq_ = 0;
    lastSpeakerRaw_ = kSampleSpeaker;
    lastViRaw_ = kSampleVi;
    lastEnRaw_ = kSampleEn;
    showSamplePreviewLines();
    applyStyle();
    relayout();
  }
  panel_->orderFrontRegardless();

  // Esc, Return and keypad Enter end drag mode wherever the keyboard is: in this application the
  // key goes no further, in another one (the game) it still arrives. The exit runs once the key
  // event has been handled.
  removeDragKeyMonitors();
  const std::weak_ptr<SubtitleOverlayPanelController> weakSelf = weak_from_this();
  platform::MainQueue& queue = application_.queue();
  const auto wantsExit = [weakSelf](const platform::Event& event) {
    const auto self = weakSelf.lock();
    return self && self->isDragMode_ && endsDragMode(event);
  };
  const auto scheduleExit = [weakSelf, &queue] {
    queue.async([weakSelf] {
      if (const auto self = weakSelf.lock()) self->exitDragMode();
    });
  };
  const platform::EventMask keyDowns = platform::eventMask(platform::EventType::keyDown);
  dragLocalKeyMonitor_ = application_.addLocalMonitor(
      keyDowns, [wantsExit, scheduleExit](const platform::Event& event) -> std::optional<platform::Event> {
        if (!wantsExit(event)) return event;
        scheduleExit();
        return std::nullopt;
      });
  dragGlobalKeyMonitor_ =
      application_.addGlobalMonitor(keyDowns, [wantsExit, scheduleExit](const platform::Event& event) {
        if (wantsExit(event)) scheduleExit();
      });
}

void SubtitleOverlayPanelController::exitDragMode() {
  // Two exit keys queued before the first exit ran end drag mode once, with one report.
  if (!isDragMode_) return;
  leaveDragMode();
  if (onDragExited) onDragExited();
}

void SubtitleOverlayPanelController::leaveDragMode() {
  isDragMode_ = false;
  panel_->ignoresMouseEvents = true;
  dragBar_->setHidden(true);
  removeDragKeyMonitors();
  if (isSamplePreview_) {
    // The sample preview goes with drag mode.
    isSamplePreview_ = false;
    hideSubtitle();
  } else {
    // Without the blue tint, back at the (possibly new) anchor.
    applyStyle();
    relayout();
  }
}

void SubtitleOverlayPanelController::handlePanelMoved(platform::Point origin) {
  const auto target = targetFrame();
  if (!target) return;
  // The anchor is the panel's horizontal centre and its bottom edge.
  const double width = panel_->frame().width;
  config_.anchorX = std::min(std::max((origin.x + width / 2 - target->x) / target->width, 0.05), 0.95);
  config_.anchorY = std::min(std::max(1 - (origin.y - target->y) / target->height, 0.05), 0.97);
  config_.autoAlignBottom = false;
  if (onAnchorMoved) onAnchorMoved(config_.anchorX, config_.anchorY);
}

void SubtitleOverlayPanelController::resetCenterBottomClicked() { resetToCenterBottom(); }

void SubtitleOverlayPanelController::lockPositionClicked() { exitDragMode(); }

void SubtitleOverlayPanelController::resetToCenterBottom() {
  config_.anchorX = 0.5;
  config_.anchorY = 0.84;
  config_.autoAlignBottom = false;
  relayout();
  if (onAnchorMoved) onAnchorMoved(0.5, 0.84);
}

void SubtitleOverlayPanelController::removeDragKeyMonitors() {
  for (auto* monitor : {&dragLocalKeyMonitor_, &dragGlobalKeyMonitor_}) {
    if (*monitor) application_.removeMonitor(**monitor);
    monitor->reset();
  }
}

}  // namespace overlays
