// The screen AR overlay controller: the panel, the host rectangle and capture sharing, following
// the player, a tracked window and explicit bounds, the flags that hide it, and its fades.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/overlays/screen_ar_overlay.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/tests/overlay_probes.h"
#include "testing/test_support/font_leak_suppressions.h"

namespace {

using namespace std::chrono_literals;
using overlays::ScreenArOverlayPanelController;
using platform::Rect;
using platform::SharingType;

// One window the test moves about, or none.
class OneWindow final : public platform::WindowServer {
 public:
  // Answers for id 77 alone. An unlisted window or another id gives an empty list rather than
  // nullopt, so the controller sees a query that succeeded and found nothing. The expectation
  // inside also checks that each query asks for a single window, and the counter lets a test prove
  // that a poll took place.
  std::optional<std::vector<platform::WindowInfo>> copyWindowInfo(platform::WindowListOption option, bool,
                                                                  std::uint32_t window) override {
    EXPECT_EQ(option, platform::WindowListOption::includingWindow);
    ++queries;
    if (!listed || window != 77) return std::vector<platform::WindowInfo>{};
    platform::WindowInfo info;
    info.number = 77;
    info.isOnScreen = onScreen;
    info.bounds = platform::WindowBounds{bounds.x, bounds.y, bounds.width, bounds.height};
    return std::vector<platform::WindowInfo>{info};
  }
  bool listed = true;
  bool onScreen = true;
  // Measured from the top of the display with y downwards, whereas panel frames count from the
  // bottom. The tests therefore expect y = 900 - 50 - 600 = 250 for this rectangle.
  Rect bounds{100, 50, 800, 600};
  int queries = 0;
};

// One surface with a single block and no colours or kind: the least that puts something in the
// flat layer.
const std::vector<overlays::ScreenArSurface> kSurfaces = {
    {.blocks =
         std::vector<overlays::ScreenArBlock>{{.vi = "Xin chào", .x = 0.1, .y = 0.5, .w = 0.3, .h = 0.1}}}};

class ScreenArOverlayTest : public ::testing::Test {
 protected:
  // Declaration order matters: the queue refers to the clock, and the controller to the
  // application and the window server, so each must be built before its user and destroyed after
  // it.
  platform::VirtualClock clock;
  platform::MainQueue queue{clock};
  platform::Application app{queue, {{1, "Main", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 2}}};
  OneWindow windows;
  std::shared_ptr<ScreenArOverlayPanelController> overlay =
      ScreenArOverlayPanelController::make(app, windows);
  platform::FixedMetricTextEngine metrics;
  platform::ScopedTextEngine installed{metrics};

  // Reads the panel itself. The controller's own isVisible differs: it stays true while content is
  // held but the panel is out, for example when its host becomes too small.
  bool shown() const { return probe(overlay).panel->isVisible(); }
  std::size_t flatLayers() const { return probe(overlay).flatContainerLayer->sublayers().size(); }
  // The clock has to move first, because the queue judges what is due by that clock. No real time
  // passes, so the fades can be stopped at an exact moment.
  void advance(platform::Duration d) {
    clock.advance(d);
    queue.runPending();
  }
};

TEST_F(ScreenArOverlayTest, PanelIsAClickThroughOverlayOverTheMainScreen) {
  const platform::Panel& panel = *probe(overlay).panel;
  EXPECT_EQ(panel.styleMask(), 128u);
  EXPECT_EQ(panel.collectionBehavior, 337u);
  EXPECT_EQ(panel.level, 1000);
  EXPECT_FALSE(panel.hidesOnDeactivate);
  EXPECT_TRUE(panel.ignoresMouseEvents);
  EXPECT_FALSE(panel.hasShadow);
  EXPECT_EQ(panel.sharingType, SharingType::none);
  // The screen's full frame, 900 points high, and not the usable area of 875.
  EXPECT_EQ(panel.frame(), (Rect{0, 0, 1440, 900}));
  EXPECT_FALSE(shown());
  EXPECT_TRUE(probe(overlay).container->layer().geometryFlipped);
  ASSERT_EQ(probe(overlay).container->layer().sublayers().size(), 2u);
  // The phone container comes last among the sublayers, so it is drawn over the flat one.
  EXPECT_EQ(probe(overlay).container->layer().sublayers()[1], probe(overlay).phoneContainerLayer);
}

TEST_F(ScreenArOverlayTest, HostRectangleAndCaptureSharingFollowTheHost) {
  overlay->show(kSurfaces, std::nullopt);
  EXPECT_TRUE(shown());
  EXPECT_EQ(probe(overlay).panel->frame(), (Rect{0, 0, 1440, 900}));
  EXPECT_EQ(probe(overlay).panel->sharingType, SharingType::none);

  const Rect video{100, 100, 960, 540};
  // No new show is needed: setting the bounds moves the visible panel at once. The container keeps
  // its origin at zero because its frame is relative to the panel.
  overlay->setPlayerHostBounds(video);
  EXPECT_EQ(probe(overlay).panel->frame(), video);
  EXPECT_EQ(probe(overlay).container->frame(), (Rect{0, 0, 960, 540}));
  EXPECT_EQ(probe(overlay).panel->sharingType, SharingType::readOnly);
  overlay->show(kSurfaces, true);
  EXPECT_EQ(probe(overlay).panel->sharingType, SharingType::none);
  overlay->show(kSurfaces, std::nullopt);  // an absent key keeps the choice
  EXPECT_EQ(probe(overlay).panel->sharingType, SharingType::none);
  overlay->show(kSurfaces, false);
  EXPECT_EQ(probe(overlay).panel->sharingType, SharingType::readOnly);

  // Explicit bounds arrive in display coordinates and win over the player: never captured.
  overlay->setExternalHostBounds(Rect{40, 100, 800, 500});
  // Converted to bottom-up coordinates on the 900-point screen: 900 - 100 - 500 = 300.
  EXPECT_EQ(probe(overlay).externalHostBounds, (Rect{40, 300, 800, 500}));
  EXPECT_EQ(probe(overlay).panel->frame(), (Rect{40, 300, 800, 500}));
  // The last show passed false, which allowed capture over the player; explicit bounds override
  // that choice.
  EXPECT_EQ(probe(overlay).panel->sharingType, SharingType::none);
  // A clear with no tracked window keeps them.
  overlay->setExternalTargetWindow(0);
  EXPECT_EQ(probe(overlay).externalHostBounds, (Rect{40, 300, 800, 500}));

  overlay->show({}, std::nullopt);  // an empty list hides
  // The controller's flag drops at once, while the panel stays until the fade-out ends; 200 ms is
  // long enough for that.
  EXPECT_FALSE(probe(overlay).isVisible);
  advance(200ms);
  EXPECT_FALSE(shown());
  EXPECT_EQ(flatLayers(), 0u);
}

TEST_F(ScreenArOverlayTest, ThePlayerRectangleCountsOnlyWhenLargeAndRedrawsOnlyWhenItChanges) {
  const Rect video{100, 100, 960, 540};
  overlay->setPlayerHostBounds(video);
  overlay->show(kSurfaces, std::nullopt);
  // Taken as a baseline, since setting the bounds and showing may already have drawn; only the
  // difference after the repeated rectangle counts.
  const int builds = probe(overlay).flatBuilds;
  overlay->setPlayerHostBounds(video);
  EXPECT_EQ(probe(overlay).flatBuilds, builds);

  // A width of 199 is rejected although the height is ample, so each side has to be large enough.
  // The bounds become nullopt instead of keeping the previous rectangle.
  overlay->setPlayerHostBounds(Rect{0, 0, 199, 500});
  EXPECT_EQ(probe(overlay).playerHostBounds, std::nullopt);
  EXPECT_FALSE(shown());
  EXPECT_TRUE(probe(overlay).isVisible);
  // The flat drawing is marked as not done, yet the surfaces are still held, so a plain refresh
  // can bring them back without another show.
  EXPECT_FALSE(probe(overlay).hasRenderedFlat);
  // The next refresh draws the held surfaces over the main screen.
  overlay->refresh();
  EXPECT_TRUE(shown());
  EXPECT_EQ(probe(overlay).panel->frame(), (Rect{0, 0, 1440, 900}));
}

TEST_F(ScreenArOverlayTest, ATrackedWindowIsFollowedAtEachPollAndHiddenWhileTooSmall) {
  overlay->show(kSurfaces, std::nullopt);
  overlay->setExternalTargetWindow(77);
  EXPECT_EQ(probe(overlay).panel->frame(), (Rect{100, 900 - 50 - 600, 800, 600}));
  EXPECT_TRUE(shown());

  windows.bounds.width = 199;
  // A show polls the tracked window too, so the new width of 199 is noticed here without setting
  // the id again.
  overlay->show(kSurfaces, std::nullopt);
  EXPECT_TRUE(probe(overlay).externalWindowOffscreen);
  EXPECT_FALSE(shown());

  windows.bounds = {10, 20, 1000, 700};
  const int queries = windows.queries;
  overlay->setExternalTargetWindow(77);  // the same id polls again
  EXPECT_EQ(windows.queries, queries + 1);
  EXPECT_TRUE(shown());
  EXPECT_EQ(probe(overlay).panel->frame(), (Rect{10, 900 - 20 - 700, 1000, 700}));

  windows.listed = false;
  overlay->setExternalTargetWindow(77);
  EXPECT_FALSE(shown());

  // Stopping the tracking drops its bounds: the main screen again.
  windows.listed = true;
  overlay->setExternalTargetWindow(0);
  // These bounds came from polling, so they go with the tracking. Bounds set explicitly survive
  // the same call when no window is tracked.
  EXPECT_EQ(probe(overlay).externalHostBounds, std::nullopt);
  overlay->refresh();
  EXPECT_EQ(probe(overlay).panel->frame(), (Rect{0, 0, 1440, 900}));
}

TEST_F(ScreenArOverlayTest, PopoversHideEverywhereThePlayersOwnFlagsOnlyOverThePlayer) {
  overlay->show(kSurfaces, std::nullopt);
  // Over the main screen: only the popover counts.
  overlay->setSuppressedByPlayerWindow(true);
  // Both player flags are now against showing, but the host is the main screen, where neither
  // applies. They are remembered and take effect once the player rectangle is set below.
  overlay->setAppIsActive(false);
  overlay->refresh();
  EXPECT_TRUE(shown());
  overlay->setOccludedByPopover(true);
  EXPECT_FALSE(shown());
  overlay->setOccludedByPopover(false);
  EXPECT_TRUE(shown());

  overlay->setPlayerHostBounds(Rect{100, 100, 960, 540});
  EXPECT_FALSE(shown()) << "suppressed and inactive over the player";
  overlay->setSuppressedByPlayerWindow(false);
  // Lifting one flag is not enough: the application is still inactive, and over the player either
  // flag alone hides the panel.
  EXPECT_FALSE(shown());
  overlay->setAppIsActive(true);
  EXPECT_TRUE(shown());

  overlay->setFullscreenTopHudInset(40);
  const int builds = probe(overlay).flatBuilds;
  // A change of 0.3 is ignored, and the stored inset stays 40 rather than creeping to 40.3. The
  // next call is thus compared with 40, and its difference of 0.5 is enough to redraw once.
  overlay->setFullscreenTopHudInset(40.3);
  EXPECT_EQ(probe(overlay).fullscreenTopHudInset, 40);
  EXPECT_EQ(probe(overlay).flatBuilds, builds);
  overlay->setFullscreenTopHudInset(40.5);
  EXPECT_EQ(probe(overlay).flatBuilds, builds + 1);
  // Negative insets are clamped to zero.
  overlay->setFullscreenTopHudInset(-3);
  EXPECT_EQ(probe(overlay).fullscreenTopHudInset, 0);

  // The player window closing drops its flags.
  overlay->setOccludedByPopover(true);
  overlay->setSuppressedByPlayerWindow(true);
  overlay->setFullscreenTopHudInset(60);
  overlay->playerWindowClosed();
  EXPECT_FALSE(probe(overlay).occludedByPopover);
  EXPECT_FALSE(probe(overlay).suppressedByPlayerWindow);
  EXPECT_EQ(probe(overlay).fullscreenTopHudInset, 0);
  // The panel returns without a refresh from the test, so closing the player window also updates
  // visibility.
  EXPECT_TRUE(shown());
}

TEST_F(ScreenArOverlayTest, AShowDuringTheFadeOutKeepsTheOverlay) {
  overlay->show(kSurfaces, std::nullopt);
  EXPECT_TRUE(probe(overlay).container->layer().animation("sarFadeIn"));
  advance(300ms);
  overlay->hide();
  EXPECT_TRUE(probe(overlay).container->layer().animation("sarFadeOut"));
  EXPECT_TRUE(shown());
  // Stops partway through the fade-out, so its completion is still pending when the next show
  // arrives.
  advance(60ms);
  overlay->show(kSurfaces, std::nullopt);
  // Runs well past the moment the abandoned fade-out would have ended. Were its completion still
  // to act, it would take the panel out and empty the layers under the new content.
  advance(300ms);
  EXPECT_TRUE(shown());
  EXPECT_GT(flatLayers(), 0u);
  EXPECT_EQ(probe(overlay).container->layer().opacity, 1);

  // Left alone, the fade-out ends with the panel out and the layers empty.
  overlay->hide();
  advance(60ms);
  EXPECT_TRUE(shown());
  advance(200ms);
  EXPECT_FALSE(shown());
  EXPECT_EQ(flatLayers(), 0u);
}

// With the popover set first, the show holds its surfaces but the panel never appears. There is
// nothing to fade, so hide does its final cleanup immediately, which is why the clock is not
// advanced here.
TEST_F(ScreenArOverlayTest, HidingWhileOffScreenClearsAtOnce) {
  overlay->setOccludedByPopover(true);
  overlay->show(kSurfaces, std::nullopt);
  EXPECT_FALSE(shown());
  overlay->hide();
  EXPECT_FALSE(probe(overlay).container->layer().animation("sarFadeOut"));
  EXPECT_EQ(flatLayers(), 0u);
  EXPECT_EQ(probe(overlay).container->layer().opacity, 0);
  // The held surfaces are forgotten as well, unlike when a flag merely hides the panel.
  EXPECT_TRUE(probe(overlay).lastSurfaces.empty());
}

}  // namespace
