// The region selector: what a drag reports, what ends a selection silently, which window and
// screen a selection starts on, the delayed start after activating a game, and what the
// selection screen looks like.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CorvelMacNative/daemon/commands/host_event.h"
#include "CorvelMacNative/overlays/roi_selector.h"
#include "CorvelMacNative/platform/api/drawing/png_writer.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/system/workspace.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/layer_renderer.h"
#include "CorvelMacNative/platform/standin/screen_renderer.h"
#include "CorvelMacNative/tests/overlay_probes.h"
#include "CorvelMacNative/tests/stdout_capture.h"
#include "testing/test_support/font_leak_suppressions.h"

namespace {

using namespace std::chrono_literals;
using overlays::FractionRegion;
using overlays::RoiSelectorController;
using platform::Point;
using platform::Rect;

// A window list a test writes.
class ListedWindows final : public platform::WindowServer {
 public:
  // An empty list means that there are no windows, while nullopt stands for a list that could not
  // be obtained. Tests assign either one directly.
  std::optional<std::vector<platform::WindowInfo>> list = std::vector<platform::WindowInfo>{};
  // The query arguments are ignored, so off-screen windows and those on other layers reach the
  // code under test, which has to filter them itself.
  std::optional<std::vector<platform::WindowInfo>> copyWindowInfo(platform::WindowListOption, bool,
                                                                  std::uint32_t) override {
    return list;
  }
};

// The defaults describe an ordinary window, on screen and on layer 0. Tests name these arguments
// when a window should differ from that.
platform::WindowInfo window(std::int64_t number, std::int64_t pid, const std::string& owner,
                            const Rect& bounds, bool onScreen = true, std::int64_t layer = 0) {
  platform::WindowInfo info;
  info.number = number;
  info.ownerPid = pid;
  info.ownerName = owner;
  info.name = "";
  info.layer = layer;
  info.bounds = platform::WindowBounds{bounds.x, bounds.y, bounds.width, bounds.height};
  info.isOnScreen = onScreen;
  return info;
}

platform::Display screen(std::uint32_t id, const Rect& frame) { return {id, "Screen", frame, frame, 1}; }

// The events written, parsed.
std::vector<nlohmann::json> eventsIn(const std::string& out) {
  std::vector<nlohmann::json> events;
  std::size_t start = 0;
  // One event is expected per line, and text after the last newline is not parsed. A line that is
  // not valid JSON makes parse throw, which fails the test.
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    events.push_back(nlohmann::json::parse(out.substr(start, end - start)));
  return events;
}

// The selector runs on a virtual clock, one 1440 x 900 screen and an initially empty window list.
// Reported regions leave through standard output, where StdoutCapture picks them up, and screen
// handovers collect in screensSelected.
class RoiSelectorTest : public ::testing::Test {
 protected:
  platform::VirtualClock clock;
  platform::MainQueue queue{clock};
  platform::Application app{queue, {screen(1, {0, 0, 1440, 900})}};
  ListedWindows windows;
  std::shared_ptr<RoiSelectorController> selector = RoiSelectorController::make(app, windows);
  std::vector<Rect> screensSelected;

  RoiSelectorTest() {
    selector->onScreenSelected = [this](const Rect& frame) { screensSelected.push_back(frame); };
    selector->onRoiSelected = commands::emitRoiSelected;  // as the daemon connects it
  }

  // Target 0 without a preference for games matches no window, so the selection starts immediately
  // on the screen under the mouse.
  void onScreen(const std::string& purpose = "subtitle") {
    selector->beginSelection(purpose, std::nullopt, 0, false);
  }
};

TEST_F(RoiSelectorTest, ThePanelIsTheOneOverlayThatBecomesKey) {
  const overlays::KeyableOverlayPanel& panel = *probe(selector).panel;
  EXPECT_TRUE(panel.canBecomeKeyWindow());
  EXPECT_FALSE(panel.canBecomeMainWindow());
  EXPECT_EQ(panel.collectionBehavior, 337u);
  EXPECT_EQ(panel.level, 1000);
  EXPECT_FALSE(panel.ignoresMouseEvents);
  EXPECT_FALSE(panel.hasShadow);
  EXPECT_FALSE(panel.hidesOnDeactivate);
  EXPECT_EQ(panel.sharingType, platform::SharingType::none);

  // The panel must be key and its view the first responder, or key presses such as Esc would not
  // reach the view. The starting screen is handed over exactly once.
  onScreen();
  EXPECT_TRUE(probe(selector).isSelecting);
  EXPECT_TRUE(panel.isVisible());
  EXPECT_TRUE(panel.isKeyWindow());
  EXPECT_EQ(panel.firstResponder(), probe(selector).view.get());
  EXPECT_EQ(panel.frame(), (Rect{0, 0, 1440, 900}));
  EXPECT_EQ(screensSelected, (std::vector<Rect>{{0, 0, 1440, 900}}));
}

TEST_F(RoiSelectorTest, ADragReportsItsFractionsAndSmallDragsAndClicksReportNothing) {
  struct Case {
    const char* name;
    Point from, to;
    std::optional<FractionRegion> reported;
  };
  // A drag needs at least 16 x 12 points: 15 x 40 fails on width and 40 x 11 on height. Screen y
  // grows upwards but a reported y counts from the top, so an upper edge at 462 gives (900 - 462)
  // / 900 = 0.48667. In the last case the left edge is 1420 / 1440 = 0.986, which is capped at
  // 0.98 while the width stays 20 / 1440.
  const Case cases[] = {
      {"15 x 40", {100, 100}, {115, 140}, std::nullopt},
      {"40 x 11", {100, 100}, {140, 111}, std::nullopt},
      {"a click", {100, 100}, {100, 100}, std::nullopt},
      {"the whole frame", {0, 0}, {1440, 900}, FractionRegion{0, 0, 1, 1}},
      {"upward, 16 x 12",
       {144, 462},
       {160, 450},
       FractionRegion{0.1, 0.4866666666666667, 16.0 / 1440, 12.0 / 900}},
      {"a left edge in the last 2 %", {1420, 90}, {1440, 180}, FractionRegion{0.98, 0.8, 20.0 / 1440, 0.1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps one drag's event from being counted in the next.
    StdoutCapture out;
    onScreen();
    app.drag(c.from, c.to);
    EXPECT_FALSE(probe(selector).isSelecting);
    EXPECT_FALSE(probe(selector).panel->isVisible());
    // The event monitors must go with the selection, whether or not it reported anything. The same
    // selector serves all the cases, so leftovers would pile up.
    EXPECT_EQ(app.monitorCount(), 0u);
    const auto events = eventsIn(out.take());
    if (!c.reported) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "roi_selected");
    EXPECT_EQ(events[0]["purpose"], "subtitle");
    // The fractions have been through JSON text, so they are compared with a tolerance.
    EXPECT_NEAR(events[0]["x"].get<double>(), c.reported->x, 1e-9);
    EXPECT_NEAR(events[0]["y"].get<double>(), c.reported->y, 1e-9);
    EXPECT_NEAR(events[0]["w"].get<double>(), c.reported->w, 1e-9);
    EXPECT_NEAR(events[0]["h"].get<double>(), c.reported->h, 1e-9);
  }
}

TEST_F(RoiSelectorTest, ADragLeavingABoundedFrameReportsOnlyThePartInsideIt) {
  StdoutCapture out;
  // The rectangle spans x 100 to 900 and y 100 to 550, which puts its centre at (500, 325). The
  // drag end is clamped to the corner (900, 550), leaving 400 / 800 = 0.5 of the width and 225 /
  // 450 = 0.5 of the height. The upper edge touches the top, hence y 0.
  selector->beginSelectionInRect("quick", std::nullopt, {100, 100, 800, 450});
  EXPECT_TRUE(screensSelected.empty()) << "a bounded selection hands over no screen";
  EXPECT_TRUE(probe(selector).view->isBoundedFrame);
  // From the middle of the video up and to the right, far past its top-right corner.
  app.drag({500, 325}, {1300, 890});
  const auto events = eventsIn(out.take());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["purpose"], "quick");
  EXPECT_NEAR(events[0]["x"].get<double>(), 0.5, 1e-9);
  EXPECT_NEAR(events[0]["y"].get<double>(), 0, 1e-9);
  EXPECT_NEAR(events[0]["w"].get<double>(), 0.5, 1e-9);
  EXPECT_NEAR(events[0]["h"].get<double>(), 0.5, 1e-9);
}

TEST_F(RoiSelectorTest, EscInThePanelElsewhereOrAsTheCancelActionEndsItSilently) {
  const auto esc = platform::Event::key(platform::EventType::keyDown, 53, "\x1b");
  const std::vector<std::pair<const char*, std::function<void()>>> ways = {
      {"in the panel", [&] { app.sendEvent(esc); }},
      {"in another application", [&] { app.sendEventToOtherApplication(esc); }},
      {"the cancel action", [&] { probe(selector).panel->cancelOperation(); }},
      {"the view's own key handling", [&] { probe(selector).view->keyDown(esc); }},
      {"a key equivalent", [&] { probe(selector).view->performKeyEquivalent(esc); }},
  };
  StdoutCapture out;
  for (const auto& [name, press] : ways) {
    SCOPED_TRACE(name);
    onScreen();
    // The press gives the view a start point, so each way out has to drop a drag in progress as
    // well as close the panel.
    app.sendEvent(platform::Event::mouse(platform::EventType::leftMouseDown, {100, 100}));
    press();
    // An ending that is posted to the main queue gets to run before the state is checked.
    queue.runPending();
    EXPECT_FALSE(probe(selector).isSelecting);
    EXPECT_FALSE(probe(selector).panel->isVisible());
    EXPECT_EQ(probe(selector).view->startPt, std::nullopt);
    EXPECT_EQ(app.monitorCount(), 0u);
    // This release lies 200 points away on both axes, enough for a valid drag. It must report
    // nothing, because the selection has already ended.
    app.sendEvent(platform::Event::mouse(platform::EventType::leftMouseUp, {300, 300}));
  }
  app.sendEventToOtherApplication(esc);  // idle: nothing
  queue.runPending();
  // One capture spans all the ways and the idle key press, so a stray event from any of them shows
  // up here.
  EXPECT_EQ(out.take(), "");
}

TEST_F(RoiSelectorTest, FindsTheTargetWindowAndItsScreen) {
  app.setScreens({screen(1, {0, 0, 1440, 900}), screen(2, {1440, 0, 1920, 1080})});
  app.setMouseLocation({2000, 500});
  // The process id is passed in, so the test can claim the first window as its own without knowing
  // the real id.
  const pid_t own = 77;
  windows.list = std::vector<platform::WindowInfo>{
      window(1, own, "Tessavane", {0, 0, 1400, 800}),               // this process
      window(2, 10, "Finder", {0, 0, 300, 800}),                    // too narrow
      window(3, 11, "Dock", {0, 0, 1440, 900}, true, 20),           // off the normal layer
      window(4, 12, "Steam", {100, 100, 800, 600}),                 // a game window
      window(5, 13, "PS Remote Play", {1500, 100, 1000, 700}),      // the largest game window
      window(6, 14, "Moonlight", {1500, 100, 700, 1000}),           // as large, later
      window(7, 15, "Notes", {0, 0, 1440, 900}),                    // no game
      window(8, 16, "RetroArch", {-5000, -5000, 640, 480}, false),  // on no screen
  };
  struct Case {
    const char* name;
    std::uint32_t target;
    bool preferGame;
    std::optional<std::uint32_t> match;
    Rect frame;
  };
  // An id that is not found does not fall back to a game window, even when games are preferred.
  // Without an id, the game windows compete by area: Steam has 800 x 600 = 480000, while PS Remote
  // Play and Moonlight both have 700000, so the earlier of those two wins. Notes is larger than
  // all of them but is no game. An explicit id accepts a window on layer 20, yet the minimum size
  // and the exclusion of the own process still apply.
  const Case cases[] = {
      {"unknown id", 99, true, std::nullopt, {}},
      {"under 320 x 200", 2, false, std::nullopt, {}},
      {"own process", 1, false, std::nullopt, {}},
      {"a layer counts only without an id", 3, false, 3u, {0, 0, 1440, 900}},
      {"by id, on the first screen", 4, false, 4u, {0, 0, 1440, 900}},
      {"largest game window, earliest of equal areas", 0, true, 5u, {1440, 0, 1920, 1080}},
      {"no preference, no id", 0, false, std::nullopt, {}},
      {"off every screen: the screen under the mouse", 8, false, 8u, {1440, 0, 1920, 1080}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto match = overlays::findTargetWindow(app, windows, c.target, c.preferGame, own);
    ASSERT_EQ(match.has_value(), c.match.has_value());
    // Without a match there is nothing to dereference, and the expected frame in such a case is
    // just a filler.
    if (!match) continue;
    EXPECT_EQ(match->windowId, *c.match);
    EXPECT_EQ(match->screenFrame, c.frame);
  }
  // With no list at all, neither the id nor the game preference can produce a match.
  windows.list.reset();
  EXPECT_FALSE(overlays::findTargetWindow(app, windows, 4, true, own).has_value());

  // A window straddling two screens with its centre on neither belongs to the one it overlaps most.
  windows.list = std::vector<platform::WindowInfo>{window(9, 20, "Steam", {1000, 950, 1000, 400})};
  EXPECT_EQ(overlays::findTargetWindow(app, windows, 9, false, own)->screenFrame,
            (Rect{1440, 0, 1920, 1080}));

  // Without a match the selection starts on the screen under the mouse.
  selector->beginSelection("subtitle", std::nullopt, 99, false);
  // Id 99 is not in the list, and the mouse is still at (2000, 500) on the second screen.
  EXPECT_EQ(probe(selector).panel->frame(), (Rect{1440, 0, 1920, 1080}));
}

TEST_F(RoiSelectorTest, FromTheStudioTheGameIsActivatedAndTheSelectionFollowsLater) {
  // The two windows belong to different processes and differ in being on screen, so the activated
  // process id and the length of the wait reveal which one was taken.
  windows.list = std::vector<platform::WindowInfo>{window(4, 4242, "Steam", {100, 100, 800, 600}, true),
                                                   window(5, 4343, "Steam", {100, 100, 700, 600}, false)};
  app.workspace().setRunningApplications({{4242, "Steam", "com.valve.steam"}, {4343, "Steam", "x"}});
  selector->beginSelection("subtitle", std::nullopt, 0, true);
  EXPECT_EQ(app.workspace().activatedApplications(), (std::vector<std::int32_t>{4242}));
  EXPECT_EQ(app.workspace().activationOptions(), (std::vector<std::uint32_t>{2}));
  // The start is due exactly 90 ms after the activation: not yet at 89 ms, running one millisecond
  // later.
  queue.runFor(89ms);
  EXPECT_FALSE(probe(selector).isSelecting);
  queue.runFor(1ms);
  EXPECT_TRUE(probe(selector).isSelecting);
  EXPECT_EQ(screensSelected.size(), 1u);
  selector->cancelSelection();

  // An off-screen window waits 0.52 s; a newer start in the meantime replaces it.
  selector->beginSelection("quick", std::nullopt, 5, true);
  queue.runFor(519ms);
  EXPECT_FALSE(probe(selector).isSelecting);
  queue.runFor(1ms);
  EXPECT_TRUE(probe(selector).isSelecting);
  EXPECT_EQ(probe(selector).view->purpose, "quick");
  selector->cancelSelection();
  // This start would be due at 520 ms. It is replaced at 300 ms, and the run then continues to
  // 1300 ms, far beyond the old due time.
  selector->beginSelection("quick", std::nullopt, 5, true);
  queue.runFor(300ms);
  selector->beginSelectionInRect("subtitle", std::nullopt, {0, 0, 640, 360});
  queue.runFor(1s);
  EXPECT_EQ(probe(selector).panel->frame(), (Rect{0, 0, 640, 360}));
  // The two delayed starts that ran handed over one screen each. The bounded selection adds none,
  // so a third entry would mean that the replaced start had run after all.
  EXPECT_EQ(screensSelected.size(), 2u) << "the replaced start never ran";

  // Without a running application the selection starts at once; a gone controller runs nothing.
  selector->cancelSelection();
  // With no process to activate there is nothing to wait for, so isSelecting is already true
  // before the queue runs.
  app.workspace().setRunningApplications({});
  selector->beginSelection("subtitle", std::nullopt, 0, true);
  EXPECT_TRUE(probe(selector).isSelecting);
  app.workspace().setRunningApplications({{4242, "Steam", "com.valve.steam"}});
  selector->beginSelection("subtitle", std::nullopt, 0, true);
  // The delayed start is still queued when the controller goes. Running the queue beyond its due
  // time must not touch the destroyed object; there is no result to compare, just a run that has
  // to complete.
  selector.reset();
  queue.runFor(1s);
}

struct Rgb {
  int r, g, b;
};
// Rows count from the top while screen points count from the bottom, so callers convert: point y
// 200 on this screen is row 900 - 200 = 700. The stored blue, green, red order is turned round
// here.
Rgb pixel(const platform::Bitmap& image, int x, int yFromTop) {
  const std::uint8_t* p = image.row(yFromTop) + 4 * x;
  return {p[2], p[1], p[0]};
}

TEST_F(RoiSelectorTest, DimsTheFrameCutsOutTheDragOutlinesABoundedFrameAndShowsTheSubtitleRegion) {
  const platform::Color desktop{0.5, 0.6, 0.7, 1};
  // Each call renders the screen as it is at that moment, which lets the test take a picture in
  // the middle of a drag.
  const auto render = [&] { return *platform::renderScreen(app, app.screens().front(), 1, desktop); };
  selector->beginSelection("subtitle", FractionRegion{0.1, 0.6, 0.5, 0.2}, 0, false);
  // The button stays down until after the picture is taken. The drag covers x 800 to 1200 and y
  // 100 to 300, which is rows 600 to 800 in the image.
  app.sendEvent(platform::Event::mouse(platform::EventType::leftMouseDown, {800, 100}));
  app.sendEvent(platform::Event::mouse(platform::EventType::leftMouseDragged, {1200, 300}));
  const platform::Bitmap dragging = render();
  ASSERT_TRUE(
      platform::writePngFile(dragging.view(), CORVEL_BINARY_DIR "/CorvelMacNative/region_selector.png"));
  const Rgb dimmed = pixel(dragging, 1300, 100);
  // Dimming leaves 58 % of the desktop: 0.5 x 255 x 0.58 is about 74 for red and 0.7 x 255 x 0.58
  // about 104 for blue.
  EXPECT_NEAR(dimmed.r, 0.5 * 255 * 0.58, 2);
  EXPECT_NEAR(dimmed.b, 0.7 * 255 * 0.58, 2);
  // This is the centre of the drag, where the plain desktop values are 0.5 x 255 = 127.5 and 0.7 x
  // 255 = 178.5, rounded up.
  const Rgb cut = pixel(dragging, 1000, 900 - 200);
  EXPECT_NEAR(cut.r, 128, 1) << "the drag shows the desktop undimmed";
  EXPECT_NEAR(cut.b, 179, 1);
  // The current region's dashed yellow edge: its left edge at x 144, between y 360 and 540 from
  // the top, with gaps.
  int yellow = 0;
  // The region starts at 0.6 x 900 = 540 and ends at 0.8 x 900 = 720 in image rows, with its left
  // edge at 0.1 x 1440 = 144. A solid line would fill all 180 rows, more than the upper bound
  // allows.
  for (int y = 540; y < 720; ++y) {
    const Rgb p = pixel(dragging, 144, y);
    yellow += p.r > 220 && p.g > 170 && p.b < 90;
  }
  EXPECT_GT(yellow, 90);
  EXPECT_LT(yellow, 170);
  // Measured from the press at (800, 100) the drag is now just 10 x 5 points, below the minimum,
  // so it ends the selection without reporting an event.
  app.sendEvent(platform::Event::mouse(platform::EventType::leftMouseUp, {810, 105}));

  // For "quick" no region is drawn; bounded, the frame gets its blue outline.
  selector->beginSelectionInRect("quick", FractionRegion{0.1, 0.6, 0.5, 0.2}, {0, 0, 1440, 900});
  const platform::Bitmap bounded = render();
  ASSERT_TRUE(platform::writePngFile(bounded.view(),
                                     CORVEL_BINARY_DIR "/CorvelMacNative/region_selector_bounded.png"));
  int yellowQuick = 0;
  for (int y = 540; y < 720; ++y) {
    const Rgb p = pixel(bounded, 144, y);
    yellowQuick += p.r > 220 && p.g > 170 && p.b < 90;
  }
  EXPECT_EQ(yellowQuick, 0);
  const Rgb outline = pixel(bounded, 1, 450);
  EXPECT_GT(outline.b, 180);
  EXPECT_LT(outline.r, 100);
  // Ten pixels in, the outline is over and the usual dimming applies.
  const Rgb inside = pixel(bounded, 10, 450);
  EXPECT_NEAR(inside.b, 0.7 * 255 * 0.58, 2);
}

TEST_F(RoiSelectorTest, RegionsOfNaNAndHugeValuesDrawWithoutFault) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The unusable values come as all NaN, as all huge with mixed signs, and as a single NaN among
  // ordinary numbers, so that a check of one field alone is not enough.
  for (const FractionRegion& region :
       {FractionRegion{nan, nan, nan, nan}, FractionRegion{1e300, -1e300, 1e300, 1e300},
        FractionRegion{0.1, 0.1, nan, 0.5}}) {
    selector->beginSelection("subtitle", region, 0, false);
    EXPECT_TRUE(platform::renderScreen(app, app.screens().front()).has_value());
  }
  // The bounds themselves can be unusable too, here a huge width with a NaN height. As above, an
  // image has to come back, and its content is not examined.
  selector->beginSelectionInRect("subtitle", std::nullopt, {0, 0, 1e300, nan});
  EXPECT_TRUE(platform::renderScreen(app, app.screens().front()).has_value());
}

}  // namespace
