/*
 * Measures and places arranged views along one axis. Fitting size and layout both skip hidden
 * views and take sizes from arrangedSize, so at the same width they agree on what each view needs.
 * Layout moves a cursor along the stack and aligns each view across it, without stretching views
 * to fill spare room.
 */
#include "CorvelMacNative/platform/api/windows/stack_view.h"

#include <algorithm>

namespace platform {

StackView::StackView(StackOrientation orientation_, double spacing_, const Rect& frame)
    : View(frame), orientation(orientation_), spacing(spacing_) {}

void StackView::addArrangedSubview(std::shared_ptr<View> view) {
  if (!view) return;
  // Comes before the std::move below, which empties `view`. Adding also detaches the view from any
  // earlier superview.
  addSubview(view);
  arranged_.push_back(std::move(view));
  setNeedsLayout();
}

void StackView::removeArrangedSubview(const std::shared_ptr<View>& view) {
  const auto found = std::find(arranged_.begin(), arranged_.end(), view);
  // A plain subview that was never arranged is left in place.
  if (found == arranged_.end()) return;
  arranged_.erase(found);
  view->removeFromSuperview();
  setNeedsLayout();
}

Size StackView::arrangedSize(const View& view, double room) const {
  const Size s = view.fittingSize();
  // Rows always use the natural size. A column 200 wide remeasures a view that wants 300 at 200,
  // so its height can grow, while a view wanting 150 keeps its first measurement.
  if (orientation == StackOrientation::horizontal || s.width <= room) return s;
  return view.fittingSizeWithin(std::max(room, 0.0));
}

Size StackView::fittingSizeWithin(double width) const {
  const double room = width - edgeInsets.left - edgeInsets.right;
  double along = 0;
  double across = 0;
  int shown = 0;
  for (const auto& view : arranged_) {
    if (view->isHidden()) continue;
    const Size s = arrangedSize(*view, room);
    along += orientation == StackOrientation::vertical ? s.height : s.width;
    across = std::max(across, orientation == StackOrientation::vertical ? s.width : s.height);
    ++shown;
  }
  // Spacing goes only between visible views: three views at 8 add 16, one adds none. With nothing
  // shown, the insets alone remain.
  if (shown > 1) along += spacing * (shown - 1);
  const double horizontalInsets = edgeInsets.left + edgeInsets.right;
  const double verticalInsets = edgeInsets.top + edgeInsets.bottom;
  return orientation == StackOrientation::vertical ? Size{across + horizontalInsets, along + verticalInsets}
                                                   : Size{along + horizontalInsets, across + verticalInsets};
}

void StackView::layout() {
  const Rect b = bounds();
  // Work in top-down distances, then convert for unflipped stacks.
  double cursor = orientation == StackOrientation::vertical ? edgeInsets.top : edgeInsets.left;
  const double columnRoom = b.width - edgeInsets.left - edgeInsets.right;
  for (const auto& view : arranged_) {
    if (view->isHidden()) continue;
    const Size s = arrangedSize(*view, columnRoom);
    double x = 0;
    double top = 0;
    if (orientation == StackOrientation::vertical) {
      const double room = b.width - edgeInsets.left - edgeInsets.right;
      // Centring a view 120 wide in 200 points of room puts it 40 points past the left inset.
      x = edgeInsets.left + (alignment == StackAlignment::center     ? (room - s.width) / 2
                             : alignment == StackAlignment::trailing ? room - s.width
                                                                     : 0);
      top = cursor;
      // With a top inset of 10, spacing 8 and a first view 20 high, the next view's top is at 38.
      cursor += s.height + spacing;
    } else {
      const double room = b.height - edgeInsets.top - edgeInsets.bottom;
      x = cursor;
      top = edgeInsets.top + (alignment == StackAlignment::center     ? (room - s.height) / 2
                              : alignment == StackAlignment::trailing ? room - s.height
                                                                      : 0);
      cursor += s.width + spacing;
    }
    // In an unflipped stack 100 high, a view 20 high at top 10 gets y = 100 - 10 - 20 = 70.
    const double y = isFlipped() ? top : b.height - top - s.height;
    view->setFrame({x, y, s.width, s.height});
  }
}

}  // namespace platform
