// The region guide: how long a flash lasts, what keeps it, which frame it covers, and what it
// draws.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "CorvelMacNative/overlays/roi_guide.h"
#include "CorvelMacNative/platform/api/drawing/png_writer.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/layer_renderer.h"
#include "CorvelMacNative/platform/standin/screen_renderer.h"
#include "CorvelMacNative/tests/overlay_probes.h"
#include "testing/test_support/font_leak_suppressions.h"

namespace {

using namespace std::chrono_literals;
using overlays::FractionRegion;
using overlays::RoiGuideOverlayController;
using platform::Rect;

// The same rectangle serves as frame and visible frame, and the scale of 1 makes points and pixels
// coincide, so pixel checks can use point coordinates directly.
platform::Display screen(std::uint32_t id, const Rect& frame) { return {id, "Screen", frame, frame, 1}; }

// Time is virtual, so a flash ages when a test calls runFor and not while the test waits. The
// members depend on those declared above them, so their order matters for both construction and
// destruction.
class RoiGuideTest : public ::testing::Test {
 protected:
  platform::VirtualClock clock;
  platform::MainQueue queue{clock};
  platform::Application app{queue, {screen(1, {0, 0, 1440, 900}), screen(2, {1440, 0, 1920, 1080})}};
  std::shared_ptr<RoiGuideOverlayController> guide = RoiGuideOverlayController::make(app);
  bool shown() const { return probe(guide).panel->isVisible(); }
};

TEST_F(RoiGuideTest, ThePanelIsAClickThroughOverlayWithTheDefaultRegion) {
  const platform::Panel& panel = *probe(guide).panel;
  EXPECT_EQ(panel.collectionBehavior, 337u);
  EXPECT_TRUE(panel.ignoresMouseEvents);
  EXPECT_FALSE(panel.canBecomeKeyWindow());
  EXPECT_FALSE(panel.hidesOnDeactivate);
  EXPECT_EQ(panel.sharingType, platform::SharingType::none);
  EXPECT_EQ(probe(guide).view->roi, (FractionRegion{0.12, 0.76, 0.76, 0.19}));
  EXPECT_EQ(probe(guide).view->labelText, "Vùng quét phụ đề (OCR)");
}

TEST_F(RoiGuideTest, AFlashLastsItsDurationButAtLeast400MillisecondsWithoutOverflowing) {
  struct Case {
    std::int64_t durationMs;
    platform::Duration stays;
  };
  // 100 and -5 both come out at the 400 ms floor, while 2600 is kept. Checking one millisecond
  // before the end and again at the end pins the exact moment of hiding.
  for (const Case& c : {Case{100, 400ms}, Case{2600, 2600ms}, Case{-5, 400ms}}) {
    SCOPED_TRACE(c.durationMs);
    guide->flash(c.durationMs, "Vùng phụ đề mới", FractionRegion{0.1, 0.7, 0.8, 0.2});
    EXPECT_TRUE(shown());
    queue.runFor(c.stays - 1ms);
    EXPECT_TRUE(shown());
    queue.runFor(1ms);
    EXPECT_FALSE(shown());
  }
  EXPECT_EQ(probe(guide).view->labelText, "Vùng phụ đề mới");
  // The conversion saturates at the largest Duration instead of wrapping to a negative or short
  // one.
  EXPECT_EQ(overlays::flashDuration(std::numeric_limits<std::int64_t>::max()), platform::Duration::max());
  // The loop has already run the clock forward by 400 + 2600 + 400 = 3400 ms, so adding the
  // largest Duration to the current time unchecked would overflow and could put the deadline in
  // the past.
  guide->flash(std::numeric_limits<std::int64_t>::max(), "", FractionRegion{});
  queue.runFor(24h * 365);
  EXPECT_TRUE(shown()) << "the longest flash neither overflows nor fires at once";
  EXPECT_EQ(probe(guide).view->labelText, "Vùng phụ đề mới") << "an empty label keeps the last one";
}

TEST_F(RoiGuideTest, ShowingTheGuideDuringAFlashKeepsItAndHidingKeepsTheRegion) {
  guide->flash(500, "Mới", FractionRegion{0.2, 0.2, 0.3, 0.3});
  queue.runFor(200ms);
  // The flash would end at 500 ms. Turning the guide on at 200 ms must outlive that timer, which
  // the next run of 2 s passes. Both nullopt arguments leave the current region and label alone.
  guide->setGuide(true, std::nullopt, std::nullopt);
  queue.runFor(2s);
  EXPECT_TRUE(shown());
  EXPECT_EQ(probe(guide).view->roi, (FractionRegion{0.2, 0.2, 0.3, 0.3}));
  guide->setGuide(false, std::nullopt, std::nullopt);
  EXPECT_FALSE(shown());
  guide->setGuide(true, std::nullopt, std::string("Khác"));
  EXPECT_EQ(probe(guide).view->roi, (FractionRegion{0.2, 0.2, 0.3, 0.3}));
  EXPECT_EQ(probe(guide).view->labelText, "Khác");

  std::weak_ptr<RoiGuideOverlayController> weak = guide;
  // The requested 100 ms is raised to 400 ms, well inside the 1 s run that follows the release of
  // the test's own pointer.
  guide->flash(100, "x", FractionRegion{});
  guide.reset();
  queue.runFor(1s);  // the timer finds no guide
  EXPECT_TRUE(weak.expired());
}

TEST_F(RoiGuideTest, CoversThePlayerThenThePreferredScreenThenTheScreenUnderTheMouse) {
  // x 2000 lies in the second screen, which spans 1440 to 3360.
  app.setMouseLocation({2000, 500});
  guide->setGuide(true, std::nullopt, std::nullopt);
  EXPECT_EQ(probe(guide).panel->frame(), (Rect{1440, 0, 1920, 1080})) << "under the mouse";
  guide->preferScreen(Rect{0, 0, 1440, 900});
  EXPECT_EQ(probe(guide).panel->frame(), (Rect{1440, 0, 1920, 1080})) << "taken at the next framing";
  guide->updateHostBounds(Rect{100, 100, 640, 360});
  EXPECT_EQ(probe(guide).panel->frame(), (Rect{100, 100, 640, 360})) << "a visible guide moves at once";
  // A height of 119 is too small for a player. The earlier bounds are cleared, not kept, and the
  // visible guide moves at once to the screen preferred above.
  guide->updateHostBounds(Rect{100, 100, 640, 119});
  EXPECT_EQ(guide->hostBounds(), std::nullopt);
  EXPECT_EQ(probe(guide).panel->frame(), (Rect{0, 0, 1440, 900}));
  // This frame equals neither screen's, so the next framing falls through to the screen under the
  // mouse.
  guide->preferScreen(Rect{0, 0, 1280, 800});  // a screen that is gone
  guide->setGuide(true, std::nullopt, std::nullopt);
  EXPECT_EQ(probe(guide).panel->frame(), (Rect{1440, 0, 1920, 1080}));

  guide->setGuide(false, std::nullopt, std::nullopt);
  guide->updateHostBounds(Rect{100, 100, 640, 360});
  EXPECT_EQ(probe(guide).panel->frame(), (Rect{1440, 0, 1920, 1080})) << "a hidden guide waits";
}

TEST_F(RoiGuideTest, DrawsTheDashedRegionWithItsTagAndNothingForATinyRegion) {
  guide->flash(2600, "Vùng phụ đề mới", FractionRegion{0.12, 0.76, 0.76, 0.19});
  const platform::Color desktop{0.2, 0.2, 0.25, 1};
  const platform::Bitmap image = *platform::renderScreen(app, app.screens().front(), 1, desktop);
  ASSERT_TRUE(platform::writePngFile(image.view(), CORVEL_BINARY_DIR "/CorvelMacNative/region_guide.png"));
  // Pixels hold blue, green, red and alpha in that order, so p[2] is red and p[0] blue.
  const auto isYellow = [&](int x, int y) {
    const std::uint8_t* p = image.row(y) + 4 * x;
    return p[2] > 220 && p[1] > 170 && p[0] < 90;
  };
  // The left edge at x 172.8, from 684 to 855 below the top: dashes, not a solid line.
  int dashes = 0;
  for (int y = 690; y < 850; ++y) dashes += isYellow(173, y);
  // The loop visits 160 rows. A solid edge would count close to 160 and a missing one 0, so the
  // two bounds together demand gaps.
  EXPECT_GT(dashes, 70);
  EXPECT_LT(dashes, 140);
  // The tag's text sits above the region's top edge, within the dark tag.
  int tagText = 0;
  for (int y = 640; y < 684; ++y) {
    for (int x = 173; x < 400; ++x) tagText += isYellow(x, y);
  }
  EXPECT_GT(tagText, 40);

  // The width is 0.01 x 1440 = 14.4 points, too small to draw even though the height is half the
  // screen.
  guide->setGuide(true, FractionRegion{0.1, 0.1, 0.01, 0.5}, std::nullopt);
  const platform::Bitmap empty = *platform::renderScreen(app, app.screens().front(), 1, desktop);
  EXPECT_EQ(empty.pixels, platform::renderScreen(app, app.screens().front(), 1, desktop)->pixels);
  int drawn = 0;
  for (int y = 0; y < empty.height; y += 3) {
    for (int x = 0; x < empty.width; x += 3) {
      const std::uint8_t* p = empty.row(y) + 4 * x;
      // The desktop colour in bytes is 0.2 x 255 = 51 for red and green and 0.25 x 255, rounded to
      // 64, for blue. A sampled pixel that differs was painted by the guide.
      drawn += p[2] != 51 || p[1] != 51 || p[0] != 64;
    }
  }
  EXPECT_EQ(drawn, 0) << "nothing but the cleared panel";

  // NaN makes ordered comparisons false, so it can slip through a range check, and 1e300 fits no
  // integer type. The test asks that rendering still yields an image, not what it shows.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const FractionRegion& region :
       {FractionRegion{nan, nan, nan, nan}, FractionRegion{-1e300, 1e300, 1e300, 1e300}}) {
    guide->setGuide(true, region, std::nullopt);
    EXPECT_TRUE(platform::renderScreen(app, app.screens().front()).has_value());
  }
}

}  // namespace
