/*
 * Exercises layers on a simulated clock: geometry, the sublayer tree, animations, transactions and
 * the views that own layers. A layer keeps a model value, which the tests set directly, and a
 * presentation value worked out from its running animations and the current time. No layer is
 * handed the clock; advancing it, or running the queue, moves what the presentation getters
 * return. Transactions gather the animations added while they are open and hold back their
 * completion block until those have ended.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/windows/animation.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/layer.h"
#include "CorvelMacNative/platform/api/windows/view.h"

using namespace std::chrono_literals;
using namespace platform;

namespace {

// Declaration order matters: the queue is built on the clock and the application on the queue, so
// they must be constructed in this order and are destroyed in reverse.
struct LayerTest : ::testing::Test {
  VirtualClock clock;
  MainQueue queue{clock};
  Application app{queue};
};

TEST_F(LayerTest, FrameFollowsPositionAnchorPointAndBounds) {
  Layer layer;
  layer.setFrame({10, 20, 100, 50});
  // The default anchor point is the centre, so position is origin plus half the size: 10 + 100 / 2
  // = 60 and 20 + 50 / 2 = 45.
  EXPECT_EQ(layer.position(), (Point{60, 45}));
  EXPECT_EQ(layer.bounds(), (Rect{0, 0, 100, 50}));
  layer.setAnchorPoint({0, 0});
  layer.setPosition({0, 0});
  EXPECT_EQ(layer.frame(), (Rect{0, 0, 100, 50}));
}

TEST_F(LayerTest, SublayersKeepTheirOrderAndMoveBetweenParents) {
  auto a = std::make_shared<Layer>();
  auto b = std::make_shared<Layer>();
  auto c = std::make_shared<Layer>();
  auto parent = std::make_shared<Layer>();
  parent->addSublayer(a);
  parent->addSublayer(b);
  parent->insertSublayer(c, 0);
  EXPECT_EQ(parent->sublayers(), (std::vector<std::shared_ptr<Layer>>{c, a, b}));
  auto other = std::make_shared<Layer>();
  other->addSublayer(a);  // leaves its old parent
  // The old parent must drop the layer as part of the move, or it would sit in two trees at once.
  EXPECT_EQ(parent->sublayers(), (std::vector<std::shared_ptr<Layer>>{c, b}));
  EXPECT_EQ(a->superlayer(), other.get());
  parent->removeAllSublayers();
  // The link to the parent is a raw pointer, so removal has to clear it; otherwise it would dangle
  // once the parent is gone.
  EXPECT_EQ(b->superlayer(), nullptr);
  b->hidden = true;
  other->addSublayer(b);
  b->addSublayer(c);
  // c itself is not hidden; the answer comes from walking up to b.
  EXPECT_TRUE(c->isHiddenOrHasHiddenAncestor());
}

TEST_F(LayerTest, AnimationsAreEvaluatedOnTheMainQueuesClock) {
  Layer layer;
  // The model already holds the end value, so nothing jumps when the animation ends and the model
  // shows again.
  layer.opacity = 0;
  const auto fade = BasicAnimation::of("opacity", 0.8, 0.0, 130ms, TimingFunction::easeIn());
  layer.addAnimation(fade, "fadeOut");
  EXPECT_DOUBLE_EQ(layer.presentationOpacity(), 0.8);
  clock.advance(65ms);
  const double halfway = layer.presentationOpacity();
  EXPECT_GT(halfway, 0.4);  // ease-in: slow at first
  EXPECT_LT(halfway, 0.8);
  clock.advance(65ms);
  EXPECT_DOUBLE_EQ(layer.presentationOpacity(), 0);  // finished: the model value shows
  EXPECT_TRUE(layer.animationKeys().empty());

  // A missing end value stands for the model value; a new animation replaces one with its key.
  layer.opacity = 1;
  layer.addAnimation(BasicAnimation::of("opacity", 0.2, std::nullopt, 200ms), "fade");
  clock.advance(100ms);
  // The end value comes from the model, 1, so halfway through the 200 ms the result is 0.2 + 0.5 *
  // 0.8 = 0.6.
  EXPECT_NEAR(layer.presentationOpacity(), 0.6, 1e-9);
  layer.addAnimation(BasicAnimation::of("opacity", 0.0, 1.0, 200ms), "fade");
  // The replacement starts at the present time, so it shows its own start value and not the 0.6
  // reached by the old one.
  EXPECT_NEAR(layer.presentationOpacity(), 0.0, 1e-9);
  EXPECT_EQ(layer.animationKeys(), (std::vector<std::string>{"fade"}));
  layer.removeAnimation("fade");
  EXPECT_DOUBLE_EQ(layer.presentationOpacity(), 1);
}

TEST_F(LayerTest, TranslationAnimationsMoveThePresentationTransform) {
  Layer layer;
  const auto slide =
      BasicAnimation::of("transform.translation.y", -13.0, 0.0, 210ms, TimingFunction{0.215, 0.61, 0.355, 1});
  layer.addAnimation(slide, "slide");
  // Translation sits in the fourth row of the matrix, with y in column 1.
  EXPECT_DOUBLE_EQ(layer.presentationTransform().m[3][1], -13);
  clock.advance(105ms);
  const double mid = layer.presentationTransform().m[3][1];
  EXPECT_GT(mid, -13 / 2.0);  // this curve front-loads the motion
  EXPECT_LT(mid, 0);
  EXPECT_TRUE(layer.transform().isIdentity());  // the model value is untouched
}

TEST_F(LayerTest, TimingCurvesMatchTheirEndsAndShape) {
  for (const TimingFunction& f :
       {TimingFunction::linear(), TimingFunction::easeIn(), TimingFunction::easeOut(),
        TimingFunction::easeInEaseOut(), TimingFunction::systemDefault()}) {
    EXPECT_DOUBLE_EQ(f.progress(0), 0);
    EXPECT_DOUBLE_EQ(f.progress(1), 1);
    EXPECT_DOUBLE_EQ(f.progress(-1), 0);
  }
  EXPECT_NEAR(TimingFunction::linear().progress(0.3), 0.3, 1e-9);
  EXPECT_NEAR(TimingFunction::easeInEaseOut().progress(0.5), 0.5, 1e-9);
  EXPECT_LT(TimingFunction::easeIn().progress(0.5), 0.5);
  EXPECT_GT(TimingFunction::easeOut().progress(0.5), 0.5);
}

TEST_F(LayerTest, TransactionCompletionWaitsForItsLongestAnimation) {
  Layer layer;
  std::vector<std::string> log;
  Transaction::begin();
  Transaction::setCompletionBlock([&] { log.push_back("outer"); });
  layer.addAnimation(BasicAnimation::of("opacity", 1.0, 0.0, 130ms), "a");
  {
    // Turns actions off for this scope, yet the explicit animation added inside still runs and
    // still counts towards the outer completion.
    ScopedTransaction inner(true);
    EXPECT_TRUE(Transaction::disableActions());
    layer.addAnimation(BasicAnimation::of("cornerRadius", 0.0, 6.0, 300ms), "b");
  }
  EXPECT_FALSE(Transaction::disableActions());
  Transaction::commit();
  EXPECT_FALSE(Transaction::isOpen());
  // The inner 300 ms animation outlasts the outer 130 ms one, so the block is due at 300 ms and
  // not a millisecond earlier.
  queue.runFor(299ms);
  EXPECT_TRUE(log.empty());
  queue.runFor(1ms);
  EXPECT_EQ(log, (std::vector<std::string>{"outer"}));

  // Without animations the completion runs on the next turn of the queue.
  Transaction::begin();
  Transaction::setCompletionBlock([&] { log.push_back("empty"); });
  Transaction::commit();
  EXPECT_EQ(log.size(), 1u);
  queue.runPending();
  EXPECT_EQ(log.back(), "empty");
}

TEST_F(LayerTest, ViewsKeepTheirLayersInTheTreeAndFollowTheirSuperviewsSize) {
  auto root = std::make_shared<View>(Rect{0, 0, 400, 300});
  auto child = std::make_shared<View>(Rect{10, 10, 380, 280});
  child->autoresizingMask = autoresizing::widthSizable | autoresizing::heightSizable;
  auto corner = std::make_shared<View>(Rect{350, 10, 40, 20});
  corner->autoresizingMask = autoresizing::minXMargin | autoresizing::maxYMargin;
  root->addSubview(child);
  root->addSubview(corner);
  ASSERT_EQ(root->layer().sublayers().size(), 2u);
  EXPECT_EQ(root->layer().sublayers()[0], child->layerPointer());
  EXPECT_EQ(child->layer().frame(), (Rect{10, 10, 380, 280}));

  root->setFrameSize({500, 400});
  // The superview grew by 100 both ways and both of the child's sizes are flexible, so 380 x 280
  // becomes 480 x 380 while its margins stay at 10.
  EXPECT_EQ(child->frame(), (Rect{10, 10, 480, 380}));
  EXPECT_EQ(corner->frame(), (Rect{450, 10, 40, 20}));  // stays at the bottom right
  child->setAlphaValue(0.5);
  EXPECT_EQ(child->layer().opacity, 0.5);
  child->removeFromSuperview();
  EXPECT_EQ(root->layer().sublayers().size(), 1u);
}

}  // namespace
