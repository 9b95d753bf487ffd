// The quick translation popup: a small card with one translated text near a point of the game
// picture, a header badge, a copy button, an "ESC" hint and a close button. The user's close
// (button, Esc or Return) reports "quick_popup_dismissed"; the host's hide is silent. Main
// thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvelMacNative/overlays/draggable_overlay_view.h"
#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/controls.h"
#include "CorvelMacNative/platform/api/windows/pinned_layout.h"
#include "CorvelMacNative/platform/api/windows/scroll_view.h"
#include "CorvelMacNative/platform/api/windows/visual_effect_view.h"
#include "CorvelMacNative/platform/api/windows/window.h"

namespace overlays {

inline constexpr const char* kQuickPopupCopyTitle = "Sao chép";
inline constexpr const char* kQuickPopupCopiedTitle = "Đã chép";

// The popup's document view: flipped, so that its text starts at the top.
class FlippedQuickContentView final : public platform::View {
 public:
  explicit FlippedQuickContentView(const platform::Rect& frame = {}) : View(frame) { setFlipped(true); }
};

class QuickRoiPopupPanelController : public std::enable_shared_from_this<QuickRoiPopupPanelController> {
 public:
  // Builds the panel and its views, not shown.
  static std::shared_ptr<QuickRoiPopupPanelController> make(platform::Application& application);
  QuickRoiPopupPanelController(const QuickRoiPopupPanelController&) = delete;
  QuickRoiPopupPanelController& operator=(const QuickRoiPopupPanelController&) = delete;

  // Shows `vi` (trimmed) with the card's top 12 points below the point at fractions x (from the
  // left) and y (from the top) of the target, kept 16 points inside the visible frame of the
  // screen that holds the target's centre.
  void show(const std::string& vi, double x, double y);
  // Hides the popup; with `notify`, a visible popup reports its dismissal.
  void hide(bool notify);
  // Puts the shown text on the general pasteboard; the button says so for 1.4 seconds.
  void copyClicked();
  void closeClicked() { hide(/*notify=*/true); }
  // The player's video rectangle (kept only when at least 200 x 120), taken at the next show.
  void updateHostBounds(std::optional<platform::Rect> rect);
  // A region selection started on this screen: it becomes the preferred one; nothing moves now.
  void preferScreen(const platform::Rect& screenFrame) { preferredScreenFrame_ = screenFrame; }
  const std::optional<platform::Rect>& hostBounds() const { return hostBounds_; }
  const std::optional<platform::Rect>& preferredScreenFrame() const { return preferredScreenFrame_; }

  // The user dismissed the shown popup (Esc or its close button).
  std::function<void()> onDismissed;

 private:
  friend struct QuickPopupProbe;  // the tests' view of the fields below

  explicit QuickRoiPopupPanelController(platform::Application& application) : application_(application) {}
  void build();
  void resetCopyButton();
  // Centres the close button, the hint and the copy button on the badge's line.
  void alignHeaderRow();

  std::shared_ptr<platform::Panel> panel_;
  std::shared_ptr<DraggableOverlayView> contentView_;
  std::shared_ptr<platform::VisualEffectView> effectView_;
  std::shared_ptr<platform::Label> badgeLabel_;
  std::shared_ptr<platform::View> dividerView_;
  std::shared_ptr<platform::ScrollView> scrollView_;
  std::shared_ptr<FlippedQuickContentView> docView_;
  std::shared_ptr<platform::Label> viLabel_;
  std::shared_ptr<platform::Button> copyBtn_;
  std::shared_ptr<platform::Label> escHint_;
  std::shared_ptr<platform::Button> closeBtn_;
  std::string currentTranslatedVi_;
  bool isVisible_ = false;
  platform::Application& application_;
  std::optional<platform::Rect> hostBounds_;            // the player's video rectangle
  std::optional<platform::Rect> preferredScreenFrame_;  // the screen of the last region selection
  std::shared_ptr<platform::LayoutPin> closeTop_;
  std::shared_ptr<platform::LayoutPin> escTop_;
  std::shared_ptr<platform::LayoutPin> copyTop_;
};

}  // namespace overlays
