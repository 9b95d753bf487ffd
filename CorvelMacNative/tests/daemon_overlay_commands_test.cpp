// The daemon and its small overlays: the order they are made in, the host's commands that drive
// them, the screen a region selection hands over, the player's rectangle, and the Studio
// window's close.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/standin/web_engine_stand_in.h"
#include "CorvelMacNative/tests/launched_studio.h"
#include "CorvelMacNative/tests/overlay_probes.h"
#include "CorvelMacNative/tests/player_probe.h"
#include "CorvelMacNative/tests/stdout_capture.h"
#include "testing/test_support/font_leak_suppressions.h"
#include "testing/test_support/video_shm_test_region.h"

namespace {

using namespace std::chrono_literals;
using platform::Rect;

// Holds the clock in a base class because LaunchedStudio takes it in its constructor. Bases are
// built in the order they are listed and before any member, so a clock that was a plain member of
// the fixture would not exist yet.
struct VirtualTime {
  platform::VirtualClock clock;
};

// Runs a launched Studio with two screens side by side: the main one of 1440 x 900 and one of 1920
// x 1080 that starts at x = 1440. Delays follow the virtual clock and pass through queue.runFor,
// so a test can stop one millisecond before a deadline. VirtualTime must stay the first base.
class DaemonOverlays : private VirtualTime, public ::testing::Test, protected LaunchedStudio {
 protected:
  DaemonOverlays()
      : LaunchedStudio({testScreen(1440, 900), {2, "Side", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}, 1}},
                       {}, clock) {}

  // Sends the lines and runs what the reader has submitted by the time it read them all.
  void run(const std::string& lines) {
    // Read before sending, so that no command of this batch is missed in the count.
    const std::uint64_t before = commandsRun;
    std::size_t count = 0;
    // One command is expected for each line feed. Every line passed in must therefore end in one
    // and must raise commandsRun, or the loop below does not end. Empty text waits for nothing.
    for (char c : lines) count += c == '\n';
    send(lines);
    while (commandsRun < before + count) {
      queue.runPending();
      std::this_thread::yield();
    }
  }
  // Tests compare the number of scripts before and after a command, so scripts evaluated earlier
  // do not matter.
  std::vector<std::string> scripts() const {
    return platform::standInEngine(*delegate->webView).evaluatedScripts();
  }

  platform::FixedMetricTextEngine metrics;
  // Declared after metrics, which it refers to: members are built in this order and destroyed in
  // reverse, so the engine outlives its installation.
  platform::ScopedTextEngine installed{metrics};
};

TEST_F(DaemonOverlays, TheOverlaysAreMadeInTheirOrderBeforeTheStudioWindow) {
  const std::vector<platform::Window*> windows = application.windows();
  // Stops the test here when windows are missing, since the checks below index up to 6. More
  // windows may follow the Studio window.
  ASSERT_GE(windows.size(), 7u);
  EXPECT_EQ(windows[0], probe(delegate->subOverlay).panel.get());
  EXPECT_EQ(windows[1], probe(delegate->menuOverlay).panel.get());
  EXPECT_EQ(windows[2], probe(delegate->screenArOverlay).panel.get());
  EXPECT_EQ(windows[3], probe(delegate->roiSelector).panel.get());
  EXPECT_EQ(windows[4], probe(delegate->roiGuide).panel.get());
  EXPECT_EQ(windows[5], probe(delegate->quickPopup).panel.get());
  EXPECT_EQ(windows[6], delegate->mainWindow.get());
}

TEST_F(DaemonOverlays, ShowAndHideCommandsReachTheOverlaysAndHidingWritesNothing) {
  StdoutCapture out;
  run("{\"cmd\":\"show_menu_overlay\",\"boxes\":[{\"x\":0.1,\"y\":0.1,\"w\":0.2,\"h\":0.05,\"vi\":\"Chơi\"}]}"
      "\n"
      "{\"cmd\":\"show_quick_popup\",\"vi\":\"Xin chào\",\"x\":0.25}\n"
      "{\"cmd\":\"set_roi_guide\",\"visible\":true,\"x\":0.2,\"label\":\"Vùng\"}\n");
  EXPECT_TRUE(probe(delegate->menuOverlay).panel->isVisible());
  EXPECT_EQ(probe(delegate->menuOverlay).container->subviews().size(), 2u);
  EXPECT_TRUE(probe(delegate->quickPopup).panel->isVisible());
  EXPECT_EQ(probe(delegate->quickPopup).currentTranslatedVi, "Xin chào");
  EXPECT_EQ(probe(delegate->quickPopup).panel->frame().x, 360);  // a quarter across the main screen
  EXPECT_TRUE(probe(delegate->roiGuide).panel->isVisible());
  // Only x was sent. The other three fractions are filled in, and the region still ends inside the
  // screen at 0.2 + 0.76 = 0.96.
  EXPECT_EQ(probe(delegate->roiGuide).view->roi, (overlays::FractionRegion{0.2, 0.76, 0.76, 0.19}));
  EXPECT_EQ(probe(delegate->roiGuide).view->labelText, "Vùng");

  // "set_roi_guide" without "visible" hides the guide.
  run("{\"cmd\":\"hide_menu_overlay\"}\n{\"cmd\":\"hide_quick_popup\"}\n{\"cmd\":\"set_roi_guide\"}\n");
  EXPECT_FALSE(probe(delegate->menuOverlay).panel->isVisible());
  EXPECT_FALSE(probe(delegate->quickPopup).panel->isVisible());
  EXPECT_FALSE(probe(delegate->roiGuide).panel->isVisible());
  // The capture has been open since the start, so this covers showing as well as hiding.
  EXPECT_EQ(out.take(), "");
}

TEST_F(DaemonOverlays, AFlashWithoutADurationStays2600Milliseconds) {
  // Neither a label nor a duration is sent, so the text checked next is the default one too.
  run("{\"cmd\":\"flash_roi_guide\"}\n");
  EXPECT_EQ(probe(delegate->roiGuide).view->labelText, "Vùng phụ đề mới");
  // The two steps add up to exactly 2600 ms: the guide must still be there one millisecond earlier
  // and be gone on time.
  queue.runFor(2599ms);
  EXPECT_TRUE(probe(delegate->roiGuide).panel->isVisible());
  queue.runFor(1ms);
  EXPECT_FALSE(probe(delegate->roiGuide).panel->isVisible());
}

TEST_F(DaemonOverlays, ASelectionOnAScreenHandsItToTheGuideTheCardAndThePopupWithoutPlacingThem) {
  run("{\"cmd\":\"set_roi_guide\",\"visible\":true}\n");
  ASSERT_TRUE(probe(delegate->roiGuide).panel->isVisible());
  // x = 2000 lies between 1440 and 3360, so the pointer is on the second screen and the selection
  // must open there.
  application.setMouseLocation({2000, 500});
  // Taken before the command, to show below that the card only remembers the new screen and does
  // not move to it.
  const Rect cardFrame = probe(delegate->subOverlay).panel->frame();
  // The purpose "quick" leads straight to the selector; a selection without a purpose goes to the
  // page's calibrator instead, as the next test shows.
  run("{\"cmd\":\"select_roi\",\"purpose\":\"quick\"}\n");
  EXPECT_FALSE(probe(delegate->roiGuide).panel->isVisible()) << "every selection hides the guide first";
  EXPECT_TRUE(probe(delegate->roiSelector).isSelecting);
  const Rect side{1440, 0, 1920, 1080};
  EXPECT_EQ(probe(delegate->roiSelector).panel->frame(), side);
  EXPECT_EQ(delegate->roiGuide->preferredScreenFrame(), side);
  EXPECT_EQ(delegate->subOverlay->preferredScreenFrame(), side);
  EXPECT_EQ(delegate->quickPopup->preferredScreenFrame(), side);
  EXPECT_EQ(probe(delegate->subOverlay).panel->frame(), cardFrame);
  EXPECT_FALSE(probe(delegate->quickPopup).panel->isVisible());
}

// With no player open and no request to open one, "preferPs5Player" has no effect. The purpose
// then decides: without one the page is asked to open its calibrator, and with "quick" the
// selector opens on a screen and no script is evaluated.
TEST_F(DaemonOverlays, PreferringThePlayerWithoutOneFallsThroughToTheCalibratorOrAScreen) {
  const std::size_t before = scripts().size();
  run("{\"cmd\":\"select_roi\",\"preferPs5Player\":true}\n");
  ASSERT_EQ(scripts().size(), before + 1);
  EXPECT_EQ(scripts().back(), "if (typeof openRoiCalibratorModal === 'function') openRoiCalibratorModal();");
  EXPECT_FALSE(probe(delegate->roiSelector).isSelecting);
  EXPECT_EQ(probe(delegate->ps5Player).window, nullptr);

  run("{\"cmd\":\"select_roi\",\"preferPs5Player\":true,\"purpose\":\"quick\"}\n");
  EXPECT_TRUE(probe(delegate->roiSelector).isSelecting);
  EXPECT_EQ(probe(delegate->roiSelector).view->purpose, "quick");
  EXPECT_EQ(scripts().size(), before + 1);
}

TEST_F(DaemonOverlays, PreferringThePlayerSelectsOverItsVideoOpeningItFirstWhenAsked) {
  video_region_test::ScopedRegionName region;
  run("{\"cmd\":\"select_roi\",\"preferPs5Player\":true,\"autoOpenPs5Player\":true}\n");
  ASSERT_NE(probe(delegate->ps5Player).window, nullptr) << "the player opens";
  EXPECT_FALSE(probe(delegate->roiSelector).isSelecting) << "the selection waits 0.28 s";
  queue.runFor(279ms);
  EXPECT_FALSE(probe(delegate->roiSelector).isSelecting);
  queue.runFor(1ms);
  ASSERT_TRUE(probe(delegate->roiSelector).isSelecting);
  // Asked for only now, once the selection has begun; the same rectangle serves for the second
  // selection below.
  const std::optional<Rect> video = delegate->ps5Player->videoScreenRect();
  ASSERT_TRUE(video.has_value());
  EXPECT_TRUE(probe(delegate->roiSelector).view->isBoundedFrame);
  EXPECT_EQ(probe(delegate->roiSelector).panel->frame(), *video);

  // With the player open the selection starts over its video at once.
  delegate->roiSelector->cancelSelection();
  run("{\"cmd\":\"select_roi\",\"preferPs5Player\":true,\"purpose\":\"quick\"}\n");
  EXPECT_TRUE(probe(delegate->roiSelector).isSelecting);
  EXPECT_EQ(probe(delegate->roiSelector).panel->frame(), *video);
  delegate->ps5Player->closePlayer(true);
  // Waits until the work already on the render queue is done, before the region name and the
  // fixture are torn down.
  delegate->ps5Player->renderLoop().renderQueue().sync([] {});
}

TEST_F(DaemonOverlays, ThePlayersRectangleReachesEachOverlayByItsOwnRule) {
  // The height of 500 is ample, so it is the width of 199 that makes all three overlays refuse the
  // rectangle.
  delegate->onVideoBoundsChanged(Rect{100, 100, 199, 500});
  EXPECT_EQ(delegate->quickPopup->hostBounds(), std::nullopt);
  EXPECT_EQ(delegate->menuOverlay->hostBounds(), std::nullopt);
  EXPECT_EQ(delegate->roiGuide->hostBounds(), std::nullopt);
  const Rect video{100, 100, 800, 450};
  delegate->onVideoBoundsChanged(video);
  EXPECT_EQ(delegate->quickPopup->hostBounds(), video);
  EXPECT_EQ(delegate->menuOverlay->hostBounds(), video);
  EXPECT_EQ(delegate->roiGuide->hostBounds(), video);
  EXPECT_FALSE(probe(delegate->quickPopup).panel->isVisible()) << "the popup takes them at its next show";
}

// What each overlay reports on the user's action reaches the host as one line on standard
// output, through the callbacks the delegate connects: a report left unconnected, or connected to
// another event, shows here.
TEST_F(DaemonOverlays, EachOverlaysReportReachesTheHostThroughTheDelegate) {
  using nlohmann::json;
  // One row for each user action. `act` gets the delegate and the application, so a row can call a
  // button's handler directly or send a real drag through the application.
  struct Case {
    const char* name;
    const char* commands;  // host commands that bring the overlay up first
    std::function<void(studio::StudioAppDelegate&, platform::Application&)> act;
    json expected;
  };
  const Case cases[] = {
      {"the card's centre-bottom button",
       "{\"cmd\":\"set_drag_mode\",\"enabled\":true}\n",
       [](auto& d, auto&) { d.subOverlay->resetCenterBottomClicked(); },
       {{"event", "anchor_moved"}, {"x", 0.5}, {"y", 0.84}}},
      {"the card's lock button",
       "{\"cmd\":\"set_drag_mode\",\"enabled\":true}\n",
       [](auto& d, auto&) { d.subOverlay->lockPositionClicked(); },
       {{"event", "drag_exited"}}},
      {"the menu overlay dismissed",
       "{\"cmd\":\"show_menu_overlay\",\"boxes\":[{\"x\":0.1,\"y\":0.1,\"w\":0.2,\"h\":0.05,\"vi\":\"Chơi\"}]"
       "}\n",
       [](auto& d, auto&) { d.menuOverlay->hide(/*notify=*/true); },
       {{"event", "menu_overlay_dismissed"}}},
      {"the quick popup's close button",
       "{\"cmd\":\"show_quick_popup\",\"vi\":\"Xin chào\"}\n",
       [](auto& d, auto&) { d.quickPopup->closeClicked(); },
       {{"event", "quick_popup_dismissed"}}},
      {"a region dragged out on the main screen",
       "",
       [](auto& d, auto& app) {
         // The drag covers 720 x 360 points of the 1440 x 900 screen, hence w = 0.5 and h = 0.4.
         // Its left edge gives x = 144 / 1440 = 0.1. Screen y runs upward while the reported y is
         // measured from the top, so the upper edge at 450 gives 1 - 450 / 900 = 0.5.
         d.roiSelector->beginSelection("quick", std::nullopt, 0, false);
         app.drag({144, 450}, {864, 90});
       },
       {{"event", "roi_selected"}, {"purpose", "quick"}, {"x", 0.1}, {"y", 0.5}, {"w", 0.5}, {"h", 0.4}}},
  };
  // The rows share one launched Studio, so what a row leaves behind is still there for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.commands);
    // Opened after the setup commands, so only what the action itself writes is counted.
    StdoutCapture out;
    c.act(*delegate, application);
    const std::string written = out.take();
    ASSERT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
    const json line = json::parse(written);
    // Equal sizes, together with the loop over the expected keys, rule out extra members in the
    // event.
    ASSERT_EQ(line.size(), c.expected.size()) << line.dump();
    for (const auto& [key, value] : c.expected.items()) {
      // Fractions are compared with a tolerance. A missing number reads as -1, which is outside
      // the 0 to 1 range of the expected values and so fails.
      if (value.is_number())
        EXPECT_NEAR(line.value(key, -1.0), value.get<double>(), 1e-9) << key;
      else
        EXPECT_EQ(line[key], value) << key;
    }
  }
}

TEST_F(DaemonOverlays, ClosingTheStudioWindowHidesTheMenuOverlayAndThePopupSilently) {
  StdoutCapture out;
  // The menu overlay becomes visible even though no boxes are sent.
  run("{\"cmd\":\"show_menu_overlay\"}\n{\"cmd\":\"show_quick_popup\",\"vi\":\"Xin chào\"}\n");
  ASSERT_TRUE(probe(delegate->menuOverlay).panel->isVisible());
  delegate->mainWindow->close();
  EXPECT_FALSE(probe(delegate->menuOverlay).panel->isVisible());
  // No event monitor may stay registered once the overlay is hidden.
  EXPECT_EQ(application.monitorCount(), 0u);
  EXPECT_FALSE(probe(delegate->quickPopup).panel->isVisible());
  EXPECT_FALSE(probe(delegate->quickPopup).isVisible);
  EXPECT_TRUE(application.isTerminated());
  // Closing the window is not a dismissal by the user, so neither "menu_overlay_dismissed" nor
  // "quick_popup_dismissed" is written.
  EXPECT_EQ(out.take(), "");
}

TEST_F(DaemonOverlays, ScreenArCommandsAndThePlayersCallbacksReachTheOverlay) {
  StdoutCapture out;
  const auto& overlay = delegate->screenArOverlay;
  run(R"({"cmd":"show_screen_ar","excludeCapture":true,"surfaces":[{"blocks":[{"vi":"Chào","x":0.1,"y":0.5}]}]})"
      "\n");
  EXPECT_TRUE(probe(overlay).panel->isVisible());
  EXPECT_EQ(probe(overlay).flatContainerLayer->sublayers().size(), 2u);
  EXPECT_TRUE(probe(overlay).excludeFromCapture);

  // Explicit bounds need 200 x 120 and arrive in display coordinates; a clear without a
  // tracked window, or a command without usable keys, keeps them.
  run(R"({"cmd":"set_external_screen_ar_bounds","x":40,"y":100,"w":199,"h":500})"
      "\n");
  // 199 is one point short of the least width, so nothing is stored.
  EXPECT_EQ(probe(overlay).externalHostBounds, std::nullopt);
  run(R"({"cmd":"set_external_screen_ar_bounds","x":40,"y":100,"w":800,"h":500})"
      "\n");
  // Display coordinates count y from the top, the panel's frame from the bottom: 900 - 100 - 500 =
  // 300.
  EXPECT_EQ(probe(overlay).externalHostBounds, (Rect{40, 300, 800, 500}));
  EXPECT_EQ(probe(overlay).panel->frame(), (Rect{40, 300, 800, 500}));
  run(R"({"cmd":"set_external_screen_ar_bounds","clear":true})"
      "\n"
      R"({"cmd":"set_external_screen_ar_bounds","w":"800"})"
      "\n");
  EXPECT_EQ(probe(overlay).externalHostBounds, (Rect{40, 300, 800, 500}));

  delegate->onVideoBoundsChanged(Rect{100, 100, 800, 450});
  // The player's rectangle is kept apart from the explicit bounds set above.
  EXPECT_EQ(probe(overlay).playerHostBounds, (Rect{100, 100, 800, 450}));
  delegate->onPopoverVisibilityChanged(true);
  EXPECT_FALSE(probe(overlay).panel->isVisible());
  delegate->onPopoverVisibilityChanged(false);
  EXPECT_TRUE(probe(overlay).panel->isVisible());
  // Left on until the player closes, where the reset is checked.
  delegate->onPlayerOverlaySuppressedChanged(true);
  delegate->onFullscreenHudTopInsetChanged(-5);
  // A negative inset is raised to 0.
  EXPECT_EQ(probe(overlay).fullscreenTopHudInset, 0);
  delegate->onFullscreenHudTopInsetChanged(30);
  EXPECT_EQ(probe(overlay).fullscreenTopHudInset, 30);
  delegate->applicationDidResignActive();
  EXPECT_FALSE(probe(overlay).appIsActive);
  delegate->applicationDidBecomeActive();
  EXPECT_TRUE(probe(overlay).appIsActive);
  // Sets the popover state again, so that closing the player has three things to undo: the
  // popover, the suppression and the inset of 30.
  delegate->onPopoverVisibilityChanged(true);
  EXPECT_EQ(out.peek(), "");

  delegate->handlePlayerClosedByUser();
  EXPECT_FALSE(probe(overlay).occludedByPopover);
  EXPECT_FALSE(probe(overlay).suppressedByPlayerWindow);
  EXPECT_EQ(probe(overlay).fullscreenTopHudInset, 0);
  // With both reasons for hiding gone, the overlay comes back without a new show command.
  EXPECT_TRUE(probe(overlay).panel->isVisible());
  EXPECT_EQ(out.peek(), "{\"event\":\"ps5_player_closed\"}\n");

  run(R"({"cmd":"hide_screen_ar"})"
      "\n");
  EXPECT_FALSE(probe(overlay).isVisible);
  // The same single line as before: peek left it in the capture, and the hide command added
  // nothing.
  EXPECT_EQ(out.take(), "{\"event\":\"ps5_player_closed\"}\n") << "hiding writes nothing";
}

}  // namespace
