// The subtitle card: a click-through, capture-excluded panel floating above full-screen games
// in which the daemon shows the translated subtitle (speaker, Vietnamese and English lines, and
// in scroll mode one or two earlier lines above them), its configuration, its looks and the
// rules that place it over the game picture. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/overlays/draggable_overlay_view.h"
#include "CorvelMacNative/overlays/outlined_subtitle_view.h"
#include "CorvelMacNative/overlays/overlay_config_state.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/runloop/repeating_timer.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/controls.h"
#include "CorvelMacNative/platform/api/windows/layer.h"
#include "CorvelMacNative/platform/api/windows/pinned_layout.h"
#include "CorvelMacNative/platform/api/windows/stack_view.h"
#include "CorvelMacNative/platform/api/windows/window.h"

namespace overlays {

// One line of the scroll list, oldest first; the newest is the current line.
struct ScrollHistoryEntry {
  std::int64_t seq = 0;  // the host's sequence number; 0 means none
  std::string speaker;
  std::string vi;
  std::string en;
  // When the line may be dropped, on the monotonic clock so that a change of the wall clock
  // neither keeps a line for hours nor drops it at once.
  platform::MonotonicTime expiresAt{};
  friend bool operator==(const ScrollHistoryEntry&, const ScrollHistoryEntry&) = default;
};

// The card's widest width over a target that wide (no target: 1440 points): 88 % of a host
// video rectangle, 78 % of a screen, within 24 points of its edges and never below 240.
double subtitleCardWidth(std::optional<double> targetWidth, bool hasHostBounds);

// The panel's frame over target `t` for a card of fitting size `cardFitting`: centred on the
// subtitle region in region-cover mode, else centred on the anchor (or at the bottom margin)
// with its bottom edge there; kept inside the target, the left and bottom edges first.
platform::Rect subtitlePanelFrame(const OverlayConfigState& config, const platform::Rect& t,
                                  bool hasHostBounds, platform::Size cardFitting);

class SubtitleOverlayPanelController : public std::enable_shared_from_this<SubtitleOverlayPanelController> {
 public:
  // Builds the panel (not shown), its views and the decay timer on the application's queue.
  static std::shared_ptr<SubtitleOverlayPanelController> make(platform::Application& application);
  ~SubtitleOverlayPanelController();
  SubtitleOverlayPanelController(const SubtitleOverlayPanelController&) = delete;
  SubtitleOverlayPanelController& operator=(const SubtitleOverlayPanelController&) = delete;

  // Stores a whole configuration, restyles and re-places the card; a hidden card stays hidden.
  void applyConfig(const OverlayConfigState& newConfig);
  // The player's video rectangle (kept only when at least 200 x 120): the card's width and place
  // follow it at once.
  void updateHostBounds(std::optional<platform::Rect> rect);
  // A region selection started on this screen: it becomes the preferred one; nothing moves now.
  void preferScreen(const platform::Rect& screenFrame) { preferredScreenFrame_ = screenFrame; }
  const std::optional<platform::Rect>& hostBounds() const { return hostBounds_; }
  const std::optional<platform::Rect>& preferredScreenFrame() const { return preferredScreenFrame_; }
  // The host's video rectangle, else the preferred screen while it is still attached, else the
  // main screen.
  std::optional<platform::Rect> targetFrame() const;

  // Lines and history rows. A blank Vietnamese text clears the card; in drag mode the sample
  // preview shows the line.
  void showSubtitle(const std::string& speaker, const std::string& vi, const std::string& en, bool dragMode,
                    std::int64_t seq);
  // The game's subtitle is gone: single-line mode hides the card, scroll mode keeps the lines
  // until their reading times have passed. Ignored in drag mode and in the sample preview.
  void clearSubtitle();
  // Empties and hides the card. Ignored in drag mode.
  void hideSubtitle();

  // Drag mode: the panel takes the mouse and shows its drag bar; Esc, Return, keypad Enter or
  // the lock button end it.
  void setDragMode(bool enabled);
  // The drag bar's buttons: back to the centre of the bottom, and lock the place.
  void resetCenterBottomClicked();
  void lockPositionClicked();

  // The card was dragged, or reset, to the anchor at fractions x, y of its target.
  std::function<void(double x, double y)> onAnchorMoved;
  // Drag mode ended from the card itself (Esc, Return, keypad Enter or the lock button).
  std::function<void()> onDragExited;

 private:
  friend struct SubtitleCardProbe;  // the tests' view of the state below

  explicit SubtitleOverlayPanelController(platform::Application& application);
  void build();
  // Drag mode off: the panel is click-through again, the preview goes, a line stays.
  void leaveDragMode();
  // The main screen's width, or `fallback` without screens.
  double mainScreenWidth(double fallback) const;
  // Places the panel over the target frame; nothing without one.
  void relayout();
  // Turns the configuration into the look of the rows and the card.
  void applyStyle();
  void applyCurrentLine(const std::string& speaker, const std::string& vi, const std::string& en);
  void applyHistoryEntry(OutlinedSubtitleView& row, const ScrollHistoryEntry& entry);
  // Merges a line into the scroll list: true when it was appended, false when it replaced the
  // newest entry (a line that grew or shrank, or the same line again).
  bool pushScrollEntry(std::int64_t seq, const std::string& speaker, const std::string& vi,
                       const std::string& en, platform::MonotonicTime now);
  // The sample rows around the current line that show the user the size of a real subtitle.
  void showSamplePreviewLines();
  // Scroll mode: two or more lines and not covering the subtitle region.
  bool isScrollMode() const { return config_.displayMode != 1 && config_.scrollLines >= 2; }
  // Leaves drag mode and tells the host, once per time drag mode was entered.
  void exitDragMode();
  // The card's widest width from the target's width.
  void updateCardWidthConstraints();
  void hideHistoryRows();
  // Shows the scroll list in the rows, the newest as the current line.
  void renderScrollLines(bool animate);
  // The row slides up 13 points into place while its opacity goes from `fromOpacity` to
  // `toOpacity`.
  void animateSlideIn(platform::View& view, double fromOpacity, double toOpacity);
  // Every 0.25 s: drops lines whose reading time has passed.
  void scrollDecayTick();
  // The panel was dragged to `origin`: the new anchor goes into the configuration and to the host.
  void handlePanelMoved(platform::Point origin);
  void resetToCenterBottom();
  void removeDragKeyMonitors();

  std::shared_ptr<platform::Panel> panel_;
  std::shared_ptr<DraggableOverlayView> contentView_;
  std::shared_ptr<platform::View> cardView_;
  std::shared_ptr<platform::GradientLayer> gradientLayer_;
  std::shared_ptr<platform::StackView> stackView_;
  std::shared_ptr<platform::StackView> dragBar_;
  std::shared_ptr<platform::Label> dragHintLabel_;
  std::shared_ptr<platform::Button> centerBottomBtn_;
  std::shared_ptr<platform::Button> lockPosBtn_;
  std::shared_ptr<platform::StackView> historyStack_;
  std::shared_ptr<OutlinedSubtitleView> hist1View_;  // older history row, on top
  std::shared_ptr<OutlinedSubtitleView> hist2View_;  // newer history row
  std::shared_ptr<platform::StackView> currentSlotStack_;
  std::shared_ptr<OutlinedSubtitleView> speakerView_;
  std::shared_ptr<OutlinedSubtitleView> viView_;
  std::shared_ptr<OutlinedSubtitleView> enView_;
  std::shared_ptr<platform::LayoutPin> cardWidthMaxConstraint_;
  std::shared_ptr<platform::LayoutPin> cardWidthBandConstraint_;
  std::shared_ptr<platform::LayoutPin> stackTopConstraint_;
  std::shared_ptr<platform::LayoutPin> stackBottomConstraint_;
  std::shared_ptr<platform::LayoutPin> stackLeadingConstraint_;
  std::shared_ptr<platform::LayoutPin> stackTrailingConstraint_;
  OverlayConfigState config_;
  bool isDragMode_ = false;
  bool isSamplePreview_ = false;
  bool gameClearedActiveLine_ = false;
  std::vector<ScrollHistoryEntry> scrollEntries_;
  platform::RepeatingTimer scrollDecayTimer_;
  std::optional<platform::EventMonitorId> dragLocalKeyMonitor_;
  std::optional<platform::EventMonitorId> dragGlobalKeyMonitor_;
  std::int64_t lastSeq_ = 0;
  std::string lastSpeakerRaw_;
  std::string lastViRaw_;
  std::string lastEnRaw_;
  std::optional<platform::Rect> hostBounds_;            // the player's video rectangle
  std::optional<platform::Rect> preferredScreenFrame_;  // the screen of the last region selection
  platform::Application& application_;
};

}  // namespace overlays
