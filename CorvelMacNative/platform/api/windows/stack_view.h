// A view that lines up its arranged subviews in a row or a column with fixed spacing, each at
// its fitting size. Hidden arranged views take no room. The stack's fitting size is what its
// visible arranged views need, with the spacing and the edge insets. A column narrower than an
// arranged view gives that view its own width and the height it needs there (wrapped text
// wraps again rather than losing lines).
#pragma once

#include <memory>
#include <vector>

#include "CorvelMacNative/platform/api/windows/view.h"

namespace platform {

enum class StackOrientation { horizontal, vertical };
// Cross-axis placement: centred, or against the leading / trailing edge (left / right of a
// column, top / bottom of a row).
enum class StackAlignment { center, leading, trailing };

struct EdgeInsets {
  double top = 0, left = 0, bottom = 0, right = 0;
};

class StackView : public View {
 public:
  explicit StackView(StackOrientation orientation = StackOrientation::horizontal, double spacing = 8,
                     const Rect& frame = {});

  StackOrientation orientation;
  StackAlignment alignment = StackAlignment::center;
  double spacing;
  EdgeInsets edgeInsets;

  // Adds the view as a subview too; removing takes it out of both lists.
  void addArrangedSubview(std::shared_ptr<View> view);
  void removeArrangedSubview(const std::shared_ptr<View>& view);
  const std::vector<std::shared_ptr<View>>& arrangedSubviews() const { return arranged_; }

  Size fittingSizeWithin(double width) const override;
  // Places the visible arranged views from the top (columns) or the left (rows), each at its
  // fitting size.
  void layout() override;

 private:
  // An arranged view's size in a column whose arranged views get at most `room` points.
  Size arrangedSize(const View& view, double room) const;
  std::vector<std::shared_ptr<View>> arranged_;
};

}  // namespace platform
