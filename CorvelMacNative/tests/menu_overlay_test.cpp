// The menu translation overlay: box geometry and fonts, the hint pill, colours as drawn, Esc and
// the host's hide, and following the player's video rectangle.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CorvelMacNative/daemon/commands/host_commands.h"
#include "CorvelMacNative/daemon/commands/host_event.h"
#include "CorvelMacNative/overlays/menu_overlay.h"
#include "CorvelMacNative/platform/api/drawing/png_writer.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/controls.h"
#include "CorvelMacNative/platform/api/windows/layer_renderer.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/standin/screen_renderer.h"
#include "CorvelMacNative/tests/overlay_probes.h"
#include "CorvelMacNative/tests/stdout_capture.h"
#include "testing/test_support/font_leak_suppressions.h"

namespace {

using overlays::MenuOverlayPanelController;
using platform::Rect;

// One whole output line, newline included. Tests compare it with everything captured, so a match
// also proves the event was written exactly once.
constexpr const char* kDismissed = "{\"event\":\"menu_overlay_dismissed\"}\n";

// The boxes of a JSON list, read as "show_menu_overlay" reads them.
std::vector<overlays::MenuOverlayBox> boxesOf(const char* json) {
  // Elements stay raw JSON values, so a field of the wrong kind reaches the daemon's own reader
  // instead of throwing here.
  return commands::menuBoxesFromObjects(nlohmann::json::parse(json).get<std::vector<nlohmann::json>>());
}

// Each member is built from the one before it, so declaration order matters: reordering them would
// hand out references to objects not yet constructed. Work put on the queue waits until a test
// calls runPending().
class MenuOverlayTest : public ::testing::Test {
 protected:
  platform::VirtualClock clock;
  platform::MainQueue queue{clock};
  // The two rectangles differ in height, 900 against 875, so a panel sized from the second one
  // would fail the frame checks, which expect 900.
  platform::Application app{queue, {{1, "Main", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 1}}};
  std::shared_ptr<MenuOverlayPanelController> overlay = MenuOverlayPanelController::make(app);

  // Dismissals go to the host's event writer, as the daemon connects them.
  MenuOverlayTest() { overlay->onDismissed = commands::emitMenuOverlayDismissed; }

  // The box views in drawing order, then the pill.
  std::vector<std::shared_ptr<platform::View>> views() const { return probe(overlay).container->subviews(); }
  // Relies on the label being the view's first subview. A view without subviews or with another
  // kind first throws, which fails the test at that point.
  static platform::Label& labelIn(const platform::View& view) {
    return dynamic_cast<platform::Label&>(*view.subviews().at(0));
  }
};

TEST_F(MenuOverlayTest, PanelIsAClickThroughCaptureExcludedOverlay) {
  const platform::Panel& panel = *probe(overlay).panel;
  EXPECT_EQ(panel.styleMask(), 128u);
  EXPECT_EQ(panel.collectionBehavior, 273u);
  EXPECT_EQ(panel.level, 1000);
  EXPECT_TRUE(panel.floatingPanel);
  EXPECT_FALSE(panel.hidesOnDeactivate);
  EXPECT_FALSE(panel.releasedWhenClosed);
  EXPECT_FALSE(panel.opaque);
  EXPECT_FALSE(panel.hasShadow);
  EXPECT_TRUE(panel.ignoresMouseEvents);
  EXPECT_EQ(panel.sharingType, platform::SharingType::none);
  EXPECT_EQ(panel.frame(), (Rect{0, 0, 1440, 900}));
  // The panel exists as soon as the controller is made, but stays off screen until show().
  EXPECT_FALSE(panel.isVisible());
}

TEST_F(MenuOverlayTest, BoxesTakeTheirPlaceMinimumSizeAndFontAndTheHintPillGoesOnTop) {
  platform::FixedMetricTextEngine metrics;
  // Fixed metrics keep text sizes independent of the machine's fonts. The engine is declared first
  // so that it outlives the scope that installs it.
  platform::ScopedTextEngine installed(metrics);
  // Four of the seven entries yield no box: the empty text, the width of 0.005, the height of
  // 0.005 and the numeric "vi". The first two entries show that a height of 0.01 and a width of
  // 0.02 are still accepted and then enlarged.
  overlay->show(boxesOf(R"([
      {"x": 0.1, "y": 0.2, "w": 0.3, "h": 0.01, "vi": "Tiếp tục"},
      {"x": 0.5, "y": 0.5, "w": 0.02, "h": 0.0377777777778, "vi": "Thoát"},
      {"x": 0.5, "y": 0.5, "w": 0.3, "h": 0.2, "vi": ""},
      {"x": 0.5, "y": 0.5, "w": 0.005, "h": 0.2, "vi": "narrow"},
      {"x": 0.5, "y": 0.5, "w": 0.3, "h": 0.005, "vi": "flat"},
      {"x": 0.5, "y": 0.5, "w": 0.3, "h": 0.2, "vi": 7},
      {"x": "0.5", "y": null, "w": 0.3, "h": 0.2, "vi": "Cài đặt"}])"));
  ASSERT_EQ(views().size(), 4u);  // three boxes drawn, the pill last

  // "h" 0.01 of 900 is 9: raised to 24, font 0.54 x 24; the top stays 0.2 x 900 below the top.
  EXPECT_EQ(views()[0]->frame(), (Rect{144, 900 - 180 - 24, 432, 24}));
  EXPECT_DOUBLE_EQ(labelIn(*views()[0]).font.size, 12.96);
  EXPECT_EQ(labelIn(*views()[0]).font.weight, platform::FontWeight::semibold);
  // The label is inset by 4 at the sides and 2 above and below: 432 - 8 = 424 and 24 - 4 = 20.
  EXPECT_EQ(labelIn(*views()[0]).frame(), (Rect{4, 2, 424, 20}));
  EXPECT_EQ(labelIn(*views()[0]).maximumNumberOfLines, 2u);
  EXPECT_EQ(labelIn(*views()[0]).lineBreakMode, platform::LineBreakMode::truncatingTail);
  // 34 points high: the font stops at 18; 0.02 x 1440 is raised to 60 wide.
  EXPECT_NEAR(views()[1]->frame().height, 34, 1e-9);
  EXPECT_EQ(views()[1]->frame().width, 60);
  // 34 x 0.54 would give 18.36, just past the cap.
  EXPECT_DOUBLE_EQ(labelIn(*views()[1]).font.size, 18);
  // Keys of another kind count as missing: x and y 0.
  EXPECT_NEAR(views()[2]->frame().x, 0, 1e-9);
  // Frames count y upwards while the boxes count it from the top, so a "y" of 0 puts the box's
  // upper edge at 900.
  EXPECT_NEAR(platform::maxY(views()[2]->frame()), 900, 1e-9);

  const platform::View& pill = *views()[3];
  const platform::Label& hint = labelIn(pill);
  EXPECT_EQ(hint.text(), overlays::kMenuOverlayHint);
  const platform::Size text = hint.fittingSize();
  // The pill is sized from the hint's measured width plus 12 on each side, then centred. Its
  // bottom at 900 - 46 and height of 28 leave a gap of 18 above it.
  EXPECT_EQ(pill.frame(), (Rect{(1440 - (text.width + 24)) / 2, 900 - 46, text.width + 24, 28}));
  EXPECT_EQ(900 - platform::maxY(pill.frame()), 18);
  EXPECT_EQ(hint.frame(), (Rect{12, (28 - text.height) / 2, text.width, text.height}));
  // Half of the height of 28, which makes the ends fully round.
  EXPECT_EQ(pill.layer().cornerRadius, 14);
  EXPECT_TRUE(probe(overlay).panel->isVisible());
  EXPECT_EQ(app.monitorCount(), 2u);
}

TEST_F(MenuOverlayTest, NoBoxesShowThePillAloneWithEscArmedAndAPlayerChangeLeavesIt) {
  overlay->show({});
  ASSERT_EQ(views().size(), 1u);
  EXPECT_EQ(app.monitorCount(), 2u);
  overlay->updateHostBounds(Rect{100, 100, 800, 450});
  EXPECT_EQ(probe(overlay).panel->frame(), (Rect{0, 0, 1440, 900})) << "re-layout needs boxes";
  // The rectangle is remembered even though the panel has not moved.
  EXPECT_EQ(overlay->hostBounds(), (Rect{100, 100, 800, 450}));
}

TEST_F(MenuOverlayTest, EscHereOrElsewhereDismissesOnceAndHidingIsSilent) {
  struct Case {
    const char* name;
    bool otherApplication;
  };
  // Both cases use the same overlay, so the second also proves that it can be shown again after a
  // dismissal.
  for (const Case& c : {Case{"this application", false}, Case{"another application", true}}) {
    SCOPED_TRACE(c.name);
    StdoutCapture out;
    overlay->show(boxesOf(R"([{"x": 0.1, "y": 0.1, "w": 0.2, "h": 0.05, "vi": "Chơi"}])"));
    const auto esc = platform::Event::key(platform::EventType::keyDown, 53, "\x1b");
    c.otherApplication ? app.sendEventToOtherApplication(esc) : app.sendEvent(esc);
    EXPECT_TRUE(probe(overlay).panel->isVisible()) << "the hide waits for the main queue";
    queue.runPending();
    EXPECT_FALSE(probe(overlay).panel->isVisible());
    EXPECT_FALSE(probe(overlay).isVisible);
    EXPECT_TRUE(probe(overlay).lastBoxes.empty());
    EXPECT_TRUE(probe(overlay).container->subviews().empty());
    // Hiding removes both event monitors, so a later Esc finds nothing listening.
    EXPECT_EQ(app.monitorCount(), 0u);
    // Esc again while hidden, and the host's hide, write nothing.
    app.sendEventToOtherApplication(esc);
    // Gives a wrongly queued second dismissal the chance to write before the output is read.
    queue.runPending();
    overlay->hide(/*notify=*/false);
    EXPECT_EQ(out.take(), kDismissed);
  }

  StdoutCapture out;
  overlay->show({});
  app.pressKey(12, "q");  // other keys do nothing
  queue.runPending();
  EXPECT_TRUE(probe(overlay).isVisible);
  overlay->hide(/*notify=*/false);
  // Even a hide that asks for notification is silent here, because the overlay is already hidden.
  overlay->hide(/*notify=*/true);
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(app.monitorCount(), 0u);
}

// The overlay only watches Esc: it still reaches this application's key window (the Studio,
// whose page has its own use for it).
TEST_F(MenuOverlayTest, EscStillReachesThisApplicationsKeyWindow) {
  struct KeyLog : platform::View {
    std::vector<std::uint16_t> keys;
    using platform::View::View;
    bool acceptsFirstResponder() const override { return true; }
    bool keyDown(const platform::Event& event) override {
      keys.push_back(event.keyCode);
      // Reports the key as handled, so it travels no further.
      return true;
    }
  };
  platform::Window studio(app, Rect{100, 100, 800, 600}, platform::style::titled);
  auto page = std::make_shared<KeyLog>(Rect{0, 0, 800, 600});
  studio.setContentView(page);
  studio.makeKeyAndOrderFront();
  studio.makeFirstResponder(page.get());

  StdoutCapture out;
  // Shown after the Studio window became key, so the test also covers the overlay leaving key
  // status where it was.
  overlay->show(boxesOf(R"([{"x": 0.1, "y": 0.1, "w": 0.2, "h": 0.05, "vi": "Chơi"}])"));
  app.sendEvent(platform::Event::key(platform::EventType::keyDown, 53, "\x1b"));
  queue.runPending();
  EXPECT_EQ(page->keys, std::vector<std::uint16_t>{53});
  EXPECT_FALSE(probe(overlay).isVisible);
  EXPECT_EQ(out.take(), kDismissed);
}

TEST_F(MenuOverlayTest, BoxesFollowThePlayerAndASmallPlayerRectangleMovesThemToTheMainScreen) {
  platform::FixedMetricTextEngine metrics;
  platform::ScopedTextEngine installed(metrics);
  // Set before show(), which must lay out in this rectangle from the start.
  overlay->updateHostBounds(Rect{100, 50, 800, 450});
  overlay->show(boxesOf(R"([{"x": 0.5, "y": 0.5, "w": 0.25, "h": 0.1, "vi": "Chơi"}])"));
  EXPECT_EQ(probe(overlay).panel->frame(), (Rect{100, 50, 800, 450}));
  // Box frames are relative to the panel, so the player's origin of 100, 50 does not appear: x is
  // 0.5 x 800, and y is 450 - 225 - 45 = 180.
  EXPECT_EQ(views()[0]->frame(), (Rect{400, 225 - 45, 200, 45}));

  overlay->updateHostBounds(Rect{0, 0, 1000, 600});
  EXPECT_EQ(probe(overlay).panel->frame(), (Rect{0, 0, 1000, 600}));
  // A width of 199 is too small even though the height is ample, so the stored rectangle is
  // cleared.
  overlay->updateHostBounds(Rect{100, 50, 199, 500});
  EXPECT_EQ(overlay->hostBounds(), std::nullopt);
  EXPECT_EQ(probe(overlay).panel->frame(), (Rect{0, 0, 1440, 900}));
  EXPECT_EQ(views()[0]->frame(), (Rect{720, 450 - 90, 360, 90}));
  // Still one box and the pill: each new layout replaces the old views instead of adding to them.
  EXPECT_EQ(views().size(), 2u);
}

struct Rgba {
  int r, g, b, a;
};
// Pixels are stored blue, green, red, alpha, four bytes each. Rows count from the top, unlike view
// frames, and the coordinates must lie inside the image.
Rgba pixel(const platform::Bitmap& image, int x, int yFromTop) {
  const std::uint8_t* p = image.row(yFromTop) + 4 * x;
  return {p[2], p[1], p[0], p[3]};
}

TEST_F(MenuOverlayTest, DrawsTheBoxColoursTheWhiteTextAndThePillAboveTheBoxes) {
  overlay->show(boxesOf(R"([
      {"x": 0.05, "y": 0.3, "w": 0.3, "h": 0.08, "vi": "Tiếp tục trò chơi", "bg": "#ff0000", "fg": "nope"},
      {"x": 0.05, "y": 0.5, "w": 0.3, "h": 0.08, "vi": "Cài đặt", "bg": "red", "fg": "FFFFFF"},
      {"x": 0.3, "y": 0.0, "w": 0.4, "h": 0.1, "vi": "Under the pill", "bg": "00ff00"}])"));
  const auto screen = platform::renderScreen(app, app.screens().front());
  ASSERT_TRUE(screen.has_value());
  ASSERT_TRUE(platform::writePngFile(screen->view(), CORVEL_BINARY_DIR "/CorvelMacNative/menu_overlay.png"));

  // Red at alpha 0.99 over the desktop, near the box's corner where no text is.
  const Rgba red = pixel(*screen, 72 + 2, 270 + 70);
  EXPECT_GE(red.r, 250);
  EXPECT_LE(red.g, 5);
  EXPECT_LE(red.b, 5);
  // A malformed "bg" is white 0.05.
  const Rgba dark = pixel(*screen, 72 + 2, 450 + 70);
  // 0.05 x 255 is 12.75, which rounds to 13.
  EXPECT_NEAR(dark.r, 13, 2);
  EXPECT_NEAR(dark.g, 13, 2);
  // Both texts are white: a malformed "fg" falls back to white.
  for (int top : {270, 450}) {
    int white = 0;
    for (int y = top; y < top + 72; ++y) {
      for (int x = 72; x < 72 + 432; ++x) {
        const Rgba p = pixel(*screen, x, y);
        // All three channels must be high, so the red background does not count as white.
        white += p.r > 240 && p.g > 240 && p.b > 240;
      }
    }
    EXPECT_GT(white, 100) << "box at " << top;
  }
  // The pill's dark blue covers the green box at its top; its middle row is 18 + 14 below the top.
  const int pillLeft = static_cast<int>(views().back()->frame().x);
  // 7 points in lies within the 12 point margin before the text, and the middle row avoids the
  // rounded corners. The left edge is read from the view because the pill's width depends on the
  // font.
  const Rgba pillColour = pixel(*screen, pillLeft + 7, 18 + 14);
  EXPECT_LT(pillColour.g, 60);
  EXPECT_LT(pillColour.r, 40);
  EXPECT_GT(pixel(*screen, 432 + 4, 18 + 14).g, 200) << "the green box beside the pill";
}

TEST_F(MenuOverlayTest, BoxesOfNaNAndHugeValuesDrawWithoutFault) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<overlays::MenuOverlayBox> boxes;
  for (const double v : {nan, 1e300, -1e300}) {
    // First a bad position with a sound size, then a sound position with a bad width and huge
    // height. NaN makes every ordered comparison false, so a plain minimum or maximum check may
    // not catch it.
    boxes.push_back({v, v, 0.5, 0.5, "A"});
    boxes.push_back({0.1, 0.1, v, 1e300, "B"});
  }
  overlay->show(boxes);
  overlay->updateHostBounds(Rect{0, 0, 1e300, 1e300});
  EXPECT_TRUE(platform::renderScreen(app, app.screens().front()).has_value());
  overlay->updateHostBounds(std::nullopt);
  EXPECT_TRUE(platform::renderScreen(app, app.screens().front()).has_value());
}

}  // namespace
