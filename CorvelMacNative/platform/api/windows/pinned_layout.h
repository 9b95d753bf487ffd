// Pinned layout: a small stand-in for layout constraints. A pin ties one edge or centre of a
// view to the same edge or centre of its superview with a constant, or gives the view a fixed
// or a largest width, or a fixed height. Distances run rightward and downward as in constraint layout: "top +
// 8" is 8 points below the superview's top edge, "bottom - 4" 4 points above its bottom edge, "trailing - 18"
// 18 points inside its right edge. The superview's layout() places its pinned subviews and its fitting size
// follows them; a view pinned on both opposite edges is stretched between them, otherwise it keeps its
// fitting size. Main thread only.
#pragma once

#include <initializer_list>
#include <memory>

#include "CorvelMacNative/platform/api/windows/view.h"

namespace platform {

enum class PinAttribute { leading, trailing, top, bottom, centerX, centerY, width, height };
// Width pins only: exactly the constant, or at most the constant.
enum class PinRelation { equal, atMost };

class LayoutPin {
 public:
  // A new, inactive pin kept by `item`.
  static std::shared_ptr<LayoutPin> make(View& item, PinAttribute attribute, double constant,
                                         PinRelation relation = PinRelation::equal);
  // Changes the layout of the item's superview (and of the item, for widths).
  static void activate(std::initializer_list<std::shared_ptr<LayoutPin>> pins);

  View& item() const { return item_; }
  PinAttribute attribute() const { return attribute_; }
  PinRelation relation() const { return relation_; }
  double constant() const { return constant_; }
  void setConstant(double constant);
  bool isActive() const { return active_; }
  void setActive(bool active);

  LayoutPin(View& item, PinAttribute attribute, double constant, PinRelation relation)
      : item_(item), attribute_(attribute), relation_(relation), constant_(constant) {}

 private:
  void invalidate();

  View& item_;
  PinAttribute attribute_;
  PinRelation relation_;
  double constant_;
  bool active_ = false;
};

// What View's defaults call: the fitting size of `view` offered `width` points, and the
// placing of its pinned subviews.
Size pinnedFittingSize(const View& view, double width);
void layoutPinnedSubviews(View& view);

}  // namespace platform
