// The draggable overlay view: a drag moves its window with the point under the mouse kept fixed,
// Esc and Return call its owner, and every key stops there.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/overlays/draggable_overlay_view.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/window.h"

namespace {

using overlays::DraggableOverlayView;
using platform::EventType;
using platform::Point;
using platform::Rect;

struct DraggableOverlayViewTest : ::testing::Test {
  platform::VirtualClock clock;
  platform::MainQueue queue{clock};
  platform::Application app{queue, {{1, "Screen", {0, 0, 1440, 900}, {0, 0, 1440, 900}, 1}}};
};

TEST_F(DraggableOverlayViewTest, DraggingMovesTheWindowWithoutDrift) {
  platform::Panel panel(app, {100, 100, 300, 200}, platform::style::nonactivatingPanel);
  auto view = std::make_shared<DraggableOverlayView>();
  std::vector<Point> moves;
  view->onMoved = [&](Point origin) { moves.push_back(origin); };
  panel.setContentView(view);
  panel.orderFrontRegardless();

  app.drag({130, 150}, {530, 250}, 4);
  EXPECT_EQ(view->dragOffset, (Point{30, 50}));
  EXPECT_EQ(panel.frame(), (Rect{500, 200, 300, 200}));
  ASSERT_EQ(moves.size(), 4u);
  EXPECT_EQ(moves.front(), (Point{200, 125}));
  EXPECT_EQ(moves.back(), (Point{500, 200}));
  // Off every screen too: nothing keeps the window on one.
  app.drag({510, 210}, {-990, 210}, 1);
  EXPECT_EQ(panel.frame().x, -1000);
}

TEST_F(DraggableOverlayViewTest, AViewOutsideAWindowIgnoresDrags) {
  DraggableOverlayView view({0, 0, 100, 100});
  int moved = 0;
  view.onMoved = [&](Point) { ++moved; };
  EXPECT_TRUE(view.mouseDown(platform::Event::mouse(EventType::leftMouseDown, {10, 10})));
  EXPECT_TRUE(view.mouseDragged(platform::Event::mouse(EventType::leftMouseDragged, {50, 50})));
  EXPECT_EQ(moved, 0);
}

TEST_F(DraggableOverlayViewTest, EscAndReturnCallTheOwnerAndNoKeyGoesFurther) {
  DraggableOverlayView view;
  EXPECT_TRUE(view.acceptsFirstResponder());
  const auto key = [](std::uint16_t code) { return platform::Event::key(EventType::keyDown, code, ""); };
  // Without a callback the keys are still taken.
  EXPECT_TRUE(view.keyDown(key(53)));
  int calls = 0;
  view.onEscapePressed = [&] { ++calls; };
  EXPECT_TRUE(view.keyDown(key(53)));
  EXPECT_TRUE(view.keyDown(key(36)));
  EXPECT_TRUE(view.keyDown(key(76))) << "keypad Enter is taken but does not call";
  EXPECT_TRUE(view.keyDown(key(0)));
  EXPECT_EQ(calls, 2);
}

}  // namespace
