/*
 * Turns the constants of active pins into sizes and frames. Each call gathers a view's pins afresh
 * into a Pins value, so nothing is cached between passes. Measuring settles the width before the
 * height, because a child's height may depend on its width, and it reaches the children through
 * fittingSizeWithin. Placing works from the superview's bounds and sets the children's frames.
 * Changing a pin moves nothing at once: it marks views for the next layout pass.
 */
#include "CorvelMacNative/platform/api/windows/pinned_layout.h"

#include <algorithm>
#include <optional>

namespace platform {
namespace {

// The active pins of one view, by attribute.
struct Pins {
  std::optional<double> leading, trailing, top, bottom, centerX, centerY;
  std::optional<double> width, maxWidth, height;
  bool any = false;

  explicit Pins(const View& view) {
    for (const auto& pin : view.pins()) {
      if (!pin->isActive()) continue;
      any = true;
      const double c = pin->constant();
      switch (pin->attribute()) {
        case PinAttribute::leading:
          leading = c;
          break;
        case PinAttribute::trailing:
          trailing = c;
          break;
        case PinAttribute::top:
          top = c;
          break;
        case PinAttribute::bottom:
          bottom = c;
          break;
        case PinAttribute::centerX:
          centerX = c;
          break;
        case PinAttribute::centerY:
          centerY = c;
          break;
        case PinAttribute::width:
          if (pin->relation() == PinRelation::equal) {
            // With several active equal pins the last one made counts, since each overwrites the
            // one before.
            width = c;
          } else {
            // Several atMost pins combine to the tightest: 300 and then 200 gives 200.
            maxWidth = std::min(maxWidth.value_or(c), c);
          }
          break;
        case PinAttribute::height:
          height = c;
          break;
      }
    }
  }
  // The insets dereference their optionals unchecked, so callers test spansWidth() or
  // spansHeight() first.
  bool spansWidth() const { return leading && trailing; }
  bool spansHeight() const { return top && bottom; }
  // Room the pinned edges take from the superview's width and height.
  double horizontalInsets() const { return *leading - *trailing; }
  // Constants run downward, so a bottom pin inside the superview is negative: top 8 and bottom -4
  // take 8 - (-4) = 12 points.
  double verticalInsets() const { return *top - *bottom; }
};

}  // namespace

std::shared_ptr<LayoutPin> LayoutPin::make(View& item, PinAttribute attribute, double constant,
                                           PinRelation relation) {
  auto pin = std::make_shared<LayoutPin>(item, attribute, constant, relation);
  // The item shares ownership of the pin, while the pin holds a plain reference back, so a pin
  // kept elsewhere must not be changed once its view is gone.
  item.pins_.push_back(pin);
  return pin;
}

void LayoutPin::activate(std::initializer_list<std::shared_ptr<LayoutPin>> pins) {
  for (const auto& pin : pins) pin->setActive(true);
}

void LayoutPin::setConstant(double constant) {
  if (constant_ == constant) return;
  constant_ = constant;
  invalidate();
}

void LayoutPin::setActive(bool active) {
  if (active_ == active) return;
  active_ = active;
  invalidate();
}

// Marks the item and every ancestor, since a new size for the item can change the fitting size of
// the views around it.
void LayoutPin::invalidate() { item_.invalidateIntrinsicContentSize(); }

Size pinnedFittingSize(const View& view, double width) {
  const Pins own(view);
  const Size intrinsic = view.intrinsicContentSize();

  // Width: what the subviews pinned between the side edges need within the width offered,
  // then the view's own width pins.
  std::optional<double> need = intrinsic.width >= 0 ? std::optional(intrinsic.width) : std::nullopt;
  // Subviews are measured only when the view has no intrinsic width, and only visible ones pinned
  // on both sides count. A child 100 wide with leading 8 and trailing -18 needs 126.
  if (!need) {
    for (const auto& child : view.subviews()) {
      const Pins pins(*child);
      if (!pins.spansWidth() || child->isHidden()) continue;
      const double childWidth = child->fittingSizeWithin(width - pins.horizontalInsets()).width;
      need = std::max(need.value_or(0), childWidth + pins.horizontalInsets());
    }
  }
  double w = need.value_or(view.frame().width);
  // An equal pin replaces the measured width outright; an atMost pin can only reduce it.
  if (own.width) {
    w = *own.width;
  } else if (own.maxWidth) {
    w = std::min(w, *own.maxWidth);
  }

  // Height: the view's own height pin, else what the subviews pinned between the top and bottom
  // edges need at that width.
  if (own.height) return {w, *own.height};
  if (intrinsic.height >= 0) return {w, intrinsic.height};
  std::optional<double> height;
  for (const auto& child : view.subviews()) {
    const Pins pins(*child);
    if (!pins.spansHeight() || child->isHidden()) continue;
    // Children are measured at the settled width, not the offered one, so a width pin on this view
    // also affects how tall they come out.
    const double room = pins.spansWidth() ? w - pins.horizontalInsets() : w;
    height = std::max(height.value_or(0), child->fittingSizeWithin(room).height + pins.verticalInsets());
  }
  return {w, height.value_or(view.frame().height)};
}

void layoutPinnedSubviews(View& view) {
  const Size room = size(view.bounds());
  for (const auto& child : view.subviews()) {
    const Pins pins(*child);
    // A subview without active pins keeps the frame it was given by other means.
    if (!pins.any) continue;
    double w = 0;
    if (pins.spansWidth()) {
      w = room.width - pins.horizontalInsets();
    } else {
      // A child not stretched sideways is measured without a width limit, so it may come out wider
      // than the superview.
      w = child->fittingSizeWithin(View::kUnboundedWidth).width;
    }
    w = std::max(w, 0.0);
    double x = child->frame().x;
    if (pins.leading) {
      x = *pins.leading;
    } else if (pins.trailing) {
      // In a superview 200 wide, trailing -18 and a width of 50 give x = 200 - 18 - 50 = 132. With
      // both side edges pinned, the leading branch has already set x.
      x = room.width + *pins.trailing - w;
    } else if (pins.centerX) {
      x = room.width / 2 + *pins.centerX - w / 2;
    }

    // Measured at the final width, so w must be settled first. The floor of 0 covers insets larger
    // than the superview.
    const double h = std::max(
        pins.spansHeight() ? room.height - pins.verticalInsets() : child->fittingSizeWithin(w).height, 0.0);
    // Distance of the child's top below the superview's top.
    std::optional<double> top;
    if (pins.top) {
      top = *pins.top;
    } else if (pins.bottom) {
      top = room.height + *pins.bottom - h;
    } else if (pins.centerY) {
      top = room.height / 2 + *pins.centerY - h / 2;
    }
    double y = child->frame().y;
    // Without a vertical pin y stays as it was. In an unflipped superview 100 high, top 8 and
    // height 20 give y = 100 - 8 - 20 = 72.
    if (top) y = view.isFlipped() ? *top : room.height - *top - h;
    child->setFrame({x, y, w, h});
  }
}

}  // namespace platform
