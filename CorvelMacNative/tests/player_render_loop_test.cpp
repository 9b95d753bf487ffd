// The player's render loop on virtual time, with a test writer publishing into a real region:
// the first frame on its wake, the frame rate and its throttled reports, a stalled and a stopped
// writer, pacing on fast screens, forced redraws, occlusion, display-link coalescing, the
// CVDisplayLink, the wake socket's limits and what closing leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "CorvelMacNative/tests/player_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace platform;

class RenderLoop : public PlayerFixture {
 protected:
  // Opens the player with a small window: the stand-in GPU draws every pixel on the CPU.
  void openSmall(platform::OsVersion os = {14, 0, 0}) {
    makePlayer(os);
    open();
    probe(player).window->minSize = {};
    probe(player).window->setContentSize({320, 222});
    settle();
  }
  // Publishes and shows frames at 60 per second on a 60 Hz screen for `frames` frames.
  void playAtSixty(int frames) {
    for (int i = 0; i < frames; ++i) {
      publish();
      refresh();
      advance(kSixtyHz);
    }
  }
  // The frame-rate figures sent to the page, in order.
  std::vector<std::string> ratesSent() const {
    std::vector<std::string> rates;
    for (const std::string& stats : statsSent()) {
      // "live, width, height, fps, mode"
      std::size_t at = 0;
      for (int comma = 0; comma < 3; ++comma) at = stats.find(", ", at) + 2;
      rates.push_back(stats.substr(at, stats.find(',', at) - at));
    }
    return rates;
  }
};

TEST_F(RenderLoop, AFirstFrameIsShownOnItsWakeWhileIdle) {
  open();
  ASSERT_GE(player->renderLoop().wakeRxFd(), 0);
  const std::size_t reported = bounds.size();
  publish(64, 36, /*wake=*/true);
  // Neither the display link nor the watchdog runs: virtual time stands still.
  ASSERT_TRUE(waitFor([&] { return !statsSent().empty(); }));
  EXPECT_EQ(statsSent(), std::vector<std::string>{"true, 64, 36, 0, 3"});
  EXPECT_TRUE(probe(player).isShowingLiveMetal);
  EXPECT_FALSE(probe(player).metalStageView->isHidden());
  EXPECT_EQ(probe(player).webView->frame(), (Rect{0, 718, 1280, 42}));
  ASSERT_GT(bounds.size(), reported);
  EXPECT_TRUE(bounds.back().has_value());
  EXPECT_EQ(presented(), 1);
}

TEST_F(RenderLoop, SixtyFramesASecondAreReportedOnceAfterAboutOneSecond) {
  openSmall();
  playAtSixty(200);
  const std::vector<std::string> rates = ratesSent();
  ASSERT_EQ(rates.size(), 2u);
  EXPECT_EQ(rates[0], "0");
  EXPECT_EQ(rates[1], "60");
  EXPECT_EQ(statsSent().back(), "true, 64, 36, 60, 3");
}

TEST_F(RenderLoop, AStalledWritersRateFallsToItsLastCountAndThenZero) {
  openSmall();
  playAtSixty(100);
  for (int i = 0; i < 300; ++i) {  // five seconds of refreshes without a new frame
    refresh();
    advance(kSixtyHz);
  }
  const std::vector<std::string> rates = ratesSent();
  ASSERT_EQ(rates.size(), 4u);
  EXPECT_EQ(rates[1], "60");
  // The window that was open when the writer stalled counts its frames raw.
  EXPECT_GT(std::stoi(rates[2]), 0);
  EXPECT_LT(std::stoi(rates[2]), 60);
  EXPECT_EQ(rates[3], "0");
}

TEST_F(RenderLoop, AWriterThatStopsIsNoticedWithinTheWatchdogPeriod) {
  openSmall();
  playAtSixty(5);
  ASSERT_TRUE(probe(player).isShowingLiveMetal);
  // The writer resets its mode without a wake; no display link refresh comes either.
  raw->set<std::uint32_t>(video_region_test::offset::sourceMode, 0);
  advance(500ms);
  EXPECT_FALSE(probe(player).isShowingLiveMetal);
  EXPECT_TRUE(probe(player).metalStageView->isHidden());
  EXPECT_EQ(statsSent().back(), "false, 0, 0, 0, 0");
  EXPECT_EQ(pinMask(), 0u);
  EXPECT_EQ(probe(player).webView->frame(), probe(player).containerView->bounds());
}

TEST_F(RenderLoop, FastScreensWaitElevenAndAHalfMillisecondsUnlessTheWriterIsThreeAhead) {
  const Duration fast = std::chrono::nanoseconds(8'333'333);
  openSmall();
  publish();
  refresh(fast);
  ASSERT_TRUE(probe(player).isShowingLiveMetal);
  const int shown = presented();

  publish();
  advance(8ms);
  refresh(fast);  // 8 ms after the last commit, one frame waiting: skipped
  EXPECT_EQ(presented(), shown);
  advance(4ms);
  refresh(fast);  // 12 ms: drawn
  EXPECT_EQ(presented(), shown + 1);

  publish();
  publish();
  publish();
  advance(8ms);
  refresh(fast);  // three frames ahead: drawn at once
  EXPECT_EQ(presented(), shown + 2);

  publish();
  advance(8ms);
  refresh(kSixtyHz);  // a 60 Hz screen never waits
  EXPECT_EQ(presented(), shown + 3);
}

TEST_F(RenderLoop, ForcedRedrawsAreNotCountedAsFrames) {
  openSmall();
  for (int i = 0; i < 200; ++i) {
    publish();
    refresh();
    player->setSharpness(i % 3);  // each change redraws the current frame
    settle();
    advance(kSixtyHz);
  }
  EXPECT_GT(presented(), 300);
  EXPECT_EQ(ratesSent().back(), "60");
}

TEST_F(RenderLoop, AnOccludedWindowPausesTheLinkAndOneForcedTickFollowsItsReturn) {
  openSmall();
  playAtSixty(3);
  probe(player).window->setCoveredByOtherWindows(true);
  settle();
  ASSERT_EQ(links.windowLinks().size(), 1u);
  EXPECT_TRUE(links.windowLinks()[0]->isPaused());
  const int shown = presented();
  publish();
  refresh();
  refresh();
  EXPECT_EQ(presented(), shown);
  EXPECT_EQ(live.back(), false);

  probe(player).window->setCoveredByOtherWindows(false);
  settle();
  EXPECT_FALSE(links.windowLinks()[0]->isPaused());
  EXPECT_GT(presented(), shown);
  // The newest frame is the one on screen now.
  refresh();
  const int after = presented();
  refresh();
  EXPECT_EQ(presented(), after);
}

TEST_F(RenderLoop, CallbacksWhileATickWaitsQueueNothing) {
  open();
  const std::uint64_t before = player->renderLoop().displayLinkTicksPerformed();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  player->renderLoop().renderQueue().async([released] { released.wait(); });
  for (int i = 0; i < 5; ++i) {
    links.tick(kSixtyHz);
    drainRunLoop();
  }
  release.set_value();
  settle();
  EXPECT_EQ(player->renderLoop().displayLinkTicksPerformed(), before + 1);
}

TEST_F(RenderLoop, MacOs13UsesOneCvDisplayLinkThatDrivesFrames) {
  openSmall({13, 6, 0});
  open();  // reopening creates nothing new
  EXPECT_EQ(links.cvLinksMade(), 1);
  EXPECT_EQ(links.windowLinksMade(), 0);
  ASSERT_EQ(links.cvLinks().size(), 1u);
  EXPECT_TRUE(links.cvLinks()[0]->isRunning());
  EXPECT_EQ(links.cvLinks()[0]->currentDisplay(), 1u);
  playAtSixty(3);
  EXPECT_EQ(presented(), 3);
  probe(player).window->miniaturize();
  settle();
  EXPECT_FALSE(links.cvLinks()[0]->isRunning());
  player->closePlayer(false);
  settle();
  EXPECT_TRUE(links.cvLinks().empty());  // stopped and dropped
}

TEST_F(RenderLoop, AWakePathTooLongForASocketBindsNothingAndFramesStillCome) {
  const std::string path = folder.path() + "/" + std::string(103 - folder.path().size(), 'w');
  ASSERT_EQ(path.size(), 104u);
  wakeEnv.reset();
  wakeEnv.emplace("CORVEL_VIDEO_WAKE_SOCK", path);
  openSmall();
  EXPECT_EQ(player->renderLoop().wakeRxFd(), -1);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  playAtSixty(3);
  EXPECT_EQ(presented(), 3);
}

TEST_F(RenderLoop, ARegularFileAtTheWakePathIsKept) {
  std::ofstream(wakePath) << "not a socket";
  openSmall();
  EXPECT_EQ(player->renderLoop().wakeRxFd(), -1);
  playAtSixty(2);
  EXPECT_EQ(presented(), 2);
  player->closePlayer(false);
  settle();
  struct stat info {};
  ASSERT_EQ(::lstat(wakePath.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

// A close followed at once by an open while a hand-off of the old window still waits on the main
// queue: the hand-off is dropped, so the new window starts idle (even when the source stops
// meanwhile) and shows its own next frame full size.
TEST_F(RenderLoop, AnOpenRightAfterACloseIsNotTouchedByTheOldWindowsHandOffs) {
  open();
  publish(64, 36);
  links.tick(kSixtyHz);
  drainRunLoop();
  player->renderLoop().renderQueue().sync(
      [] {});  // drawn; its "became live" hand-off waits on the main queue
  ASSERT_FALSE(probe(player).isShowingLiveMetal);
  player->closePlayer(false);
  writer->close(video_region::kSourceConsole);  // the source stops
  player->open(*platform::Url::parse(kPage));
  settle();
  EXPECT_FALSE(probe(player).isShowingLiveMetal);
  EXPECT_TRUE(probe(player).metalStageView->isHidden());
  EXPECT_EQ(probe(player).webView->frame(), (Rect{0, 0, 1280, 760}));
  EXPECT_TRUE(statsSent().empty());

  publish(1280, 720, /*wake=*/true);
  ASSERT_TRUE(waitFor([&] { return !statsSent().empty(); }));
  EXPECT_EQ(statsSent(), std::vector<std::string>{"true, 1280, 720, 0, 3"});
  EXPECT_TRUE(probe(player).isShowingLiveMetal);
  EXPECT_FALSE(probe(player).metalStageView->isHidden());
  EXPECT_EQ(probe(player).metalStageView->frame(), (Rect{0, 0, 1280, 718}));
  EXPECT_EQ(probe(player).webView->frame(), (Rect{0, 718, 1280, 42}));
  EXPECT_EQ(presented(), 1);
}

TEST_F(RenderLoop, ClosingWhileLiveLeavesNoPinNoActivityAndNoSocket) {
  openSmall();
  playAtSixty(10);
  // Live: the last frame may still be pinned, or its command buffer may have completed already.
  ASSERT_TRUE(probe(player).isShowingLiveMetal);
  player->closePlayer(false);
  settle();
  EXPECT_EQ(pinMask(), 0u);
  EXPECT_TRUE(activities.active().empty());
  EXPECT_NE(::access(wakePath.c_str(), F_OK), 0);
  EXPECT_TRUE(links.windowLinks().empty() || links.windowLinks()[0] == nullptr);
  EXPECT_EQ(closedByUser, 1);
  // Ticks after the close do nothing: no frame is pinned, nothing maps the region again, no
  // bounds or live state are reported.
  if (gpu.device()) gpu.device()->waitUntilIdle();
  const int mappings = regionMappings();
  const std::size_t reports = bounds.size(), liveReports = live.size();
  publish(128, 72, /*wake=*/true);
  player->renderLoop().requestForcedTick();
  refresh();
  advance(1s);
  EXPECT_EQ(pinMask(), 0u);
  EXPECT_EQ(regionMappings(), mappings);
  EXPECT_EQ(bounds.size(), reports);
  EXPECT_EQ(live.size(), liveReports);
  EXPECT_EQ(probe(player).window, nullptr);
  EXPECT_EQ(closedByUser, 1);
}

}  // namespace
