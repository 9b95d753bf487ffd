#include <gtest/gtest.h>

#include <memory>

#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/controls.h"
#include "CorvelMacNative/platform/api/windows/pinned_layout.h"
#include "CorvelMacNative/platform/api/windows/stack_view.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "testing/test_support/font_leak_suppressions.h"

using namespace platform;

namespace {

struct ControlsTest : ::testing::Test {
  FixedMetricTextEngine fixed;
  // Declared after the engine it is given, so it is destroyed first and does not outlive that
  // engine. Likewise queue must follow clock, and app must follow queue.
  ScopedTextEngine useFixed{fixed};
  VirtualClock clock;
  MainQueue queue{clock};
  Application app{queue};

  std::shared_ptr<Label> label(const std::string& text) {
    auto l = std::make_shared<Label>(text);
    l->font = Font{10, FontWeight::regular};
    return l;
  }
};

TEST_F(ControlsTest, LabelsMeasureTheirTextWithInsets) {
  auto hello = label("Hello");
  EXPECT_EQ(hello->intrinsicContentSize(), (Size{30 + 4, 12}));
  hello->preferredMaxLayoutWidth = 40;
  hello->setText("Hello world");
  // The 66 points of the 11 characters exceed 36, so the text breaks into two words of 30 and two
  // lines of 12.
  EXPECT_EQ(hello->intrinsicContentSize(), (Size{30 + 4, 24}));  // wrapped at 36 points of text
  EXPECT_TRUE(hello->needsLayout());
}

TEST_F(ControlsTest, StacksLineUpVisibleViewsAtTheirFittingSizes) {
  auto stack = std::make_shared<StackView>(StackOrientation::vertical, 4);
  stack->edgeInsets = {8, 18, 8, 18};
  auto a = label("aaaaaaaaaa");  // 64 x 12
  auto b = label("bb");          // 16 x 12
  auto hidden = label("hidden");
  hidden->setHidden(true);
  stack->addArrangedSubview(a);
  stack->addArrangedSubview(hidden);
  stack->addArrangedSubview(b);
  // The hidden label adds neither height nor a gap: two lines of 12, one spacing of 4 and insets
  // of 8 twice give 44.
  EXPECT_EQ(stack->fittingSize(), (Size{64 + 36, 12 + 4 + 12 + 16}));

  stack->setFrame({0, 0, 100, 44});
  stack->layoutSubtreeIfNeeded();
  // Unflipped: the first view is at the top.
  EXPECT_EQ(a->frame(), (Rect{18, 44 - 8 - 12, 64, 12}));
  EXPECT_EQ(b->frame(), (Rect{18 + (64 - 16) / 2.0, 8, 16, 12}));

  auto row = std::make_shared<StackView>(StackOrientation::horizontal, 8, Rect{0, 0, 200, 30});
  row->setFlipped(true);
  row->alignment = StackAlignment::trailing;
  auto c = label("c");
  row->addArrangedSubview(c);
  row->addArrangedSubview(label("dd"));
  EXPECT_EQ(row->fittingSize(), (Size{10 + 8 + 16, 12}));
  row->layoutSubtreeIfNeeded();
  EXPECT_EQ(c->frame(), (Rect{0, 30 - 12, 10, 12}));  // against the bottom of a flipped row

  // Removal also detaches the view from the stack. The hidden label still counts as arranged,
  // which leaves two.
  stack->removeArrangedSubview(a);
  EXPECT_EQ(a->superview(), nullptr);
  EXPECT_EQ(stack->arrangedSubviews().size(), 2u);
}

TEST_F(ControlsTest, PinnedViewsFollowTheirSuperviewsEdges) {
  auto host = std::make_shared<View>(Rect{0, 0, 400, 300});
  auto box = std::make_shared<View>();
  auto text = label("abc");  // 22 x 12
  box->addSubview(text);
  host->addSubview(box);
  LayoutPin::activate({LayoutPin::make(*text, PinAttribute::top, 8),
                       LayoutPin::make(*text, PinAttribute::bottom, -8),
                       LayoutPin::make(*text, PinAttribute::leading, 18),
                       LayoutPin::make(*text, PinAttribute::trailing, -18)});
  const auto bottom = LayoutPin::make(*box, PinAttribute::bottom, -4);
  const auto widest = LayoutPin::make(*box, PinAttribute::width, 50, PinRelation::atMost);
  LayoutPin::activate({bottom, widest, LayoutPin::make(*box, PinAttribute::centerX, 10)});

  EXPECT_EQ(box->fittingSize(), (Size{50, 28})) << "22 + 36 wide, kept to 50";
  host->layoutSubtreeIfNeeded();
  // The centre is 200 + 10, and half of 50 to its left gives x 185. In this unflipped host the
  // bottom constant -4 lifts the box to y 4.
  EXPECT_EQ(box->frame(), (Rect{200 + 10 - 25, 4, 50, 28}));
  EXPECT_EQ(text->frame(), (Rect{18, 8, 14, 12})) << "between the side pins";

  // An inactive pin counts for nothing; a new constant places the view again.
  widest->setActive(false);
  EXPECT_TRUE(host->needsLayout());
  host->setFlipped(true);
  bottom->setConstant(-10);
  host->layoutSubtreeIfNeeded();
  // Without the cap the full 58 returns, and the flipped host measures y from the top: 300 - 10 -
  // 28 = 262.
  EXPECT_EQ(box->frame(), (Rect{200 + 10 - 29, 300 - 10 - 28, 58, 28})) << "top-down in a flipped superview";
}

TEST_F(ControlsTest, ButtonsActOnAClickReleasedInsideThem) {
  Window window(app, {100, 100, 300, 200}, style::titled);
  auto button = std::make_shared<Button>("Về giữa đáy", Rect{10, 10, 100, 22});
  button->controlSize = ControlSize::small;
  EXPECT_EQ(button->intrinsicContentSize(), (Size{73 + 24, 19}));  // 11 characters of 6.6, rounded up
  int clicks = 0;
  button->action = [&] { ++clicks; };
  window.contentView()->addSubview(button);
  window.makeKeyAndOrderFront();

  // With the window at (100, 100), this is (20, 20) inside it, within the button's 10 to 110 by 10
  // to 32.
  app.click({120, 120});
  EXPECT_EQ(clicks, 1);
  app.drag({120, 120}, {400, 400});  // released outside: no click
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(button->isHighlighted());
  button->performClick();
  EXPECT_EQ(clicks, 2);
}

}  // namespace
