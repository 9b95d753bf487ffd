// Test support: a console player on its own main queue and virtual time, with a stand-in GPU,
// display links ticked by hand, recorded activities, a region of its own that the test writes
// like a peer, and a wake socket path in a fresh folder. The player's callbacks are recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CorvelMacNative/daemon/player/ps5_player_window_controller.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/standin/display_link_stand_in.h"
#include "CorvelMacNative/platform/standin/gpu_stand_in.h"
#include "CorvelMacNative/platform/standin/process_activity_stand_in.h"
#include "CorvelMacNative/platform/standin/web_engine_stand_in.h"
#include "CorvelMacNative/tests/launched_studio.h"
#include "CorvelMacNative/tests/player_probe.h"
#include "common/video_region/region.h"
#include "common/video_region/writer.h"
#include "testing/test_support/temp_folder.h"
#include "testing/test_support/video_shm_test_region.h"

inline constexpr platform::Duration kSixtyHz = std::chrono::nanoseconds(16'666'667);

class PlayerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.ok());
    wakePath = folder.file("wake.sock");
    wakeEnv.emplace("CORVEL_VIDEO_WAKE_SOCK", wakePath);
    ASSERT_NE(writer->mapIfNeeded(), nullptr);
    raw.emplace(regionName.name());
    ASSERT_TRUE(raw->ok());
  }

  void TearDown() override {
    if (player) {
      if (probe(player).window) player->closePlayer(true);
      settle();
      if (gpu.device()) gpu.device()->waitUntilIdle();
      settle();
      player.reset();
    }
    queue.runPending();
  }

  // The player, made on the OS version given; its callbacks are recorded.
  void makePlayer(platform::OsVersion os = {14, 0, 0}) {
    player = std::make_shared<player::Ps5PlayerWindowController>(
        application, player::PlayerServices{&clock, &gpu, &links, &activities, os});
    player->onVideoBoundsChanged = [this](std::optional<platform::Rect> rect) { bounds.push_back(rect); };
    player->onPlayerClosedByUser = [this] { ++closedByUser; };
    player->onPopoverVisibilityChanged = [this](bool open) { popovers.push_back(open); };
    player->onPlayerOverlaySuppressedChanged = [this](bool value) { suppressed.push_back(value); };
    player->onFullscreenHudTopInsetChanged = [this](double inset) { insets.push_back(inset); };
    player->onPlayerLiveStateChanged = [this](bool visible) { live.push_back(visible); };
  }

  void open(const std::string& address = kPage) {
    if (!player) makePlayer();
    player->open(*platform::Url::parse(address));
    settle();
  }

  // Runs the render queue's and the main queue's work (and the display-link thread's) until
  // neither has anything left that is due now.
  void settle() {
    for (int round = 0; round < 50; ++round) {
      drainRunLoop();
      player->renderLoop().renderQueue().sync([] {});
      if (queue.runPending() == 0) return;
    }
  }

  // Waits until the display-link thread has run every block performed on it so far.
  void drainRunLoop() {
    const auto loop = player->renderLoop().displayLinkThread().cfRunLoop();
    if (!loop) return;
    std::promise<void> done;
    loop->perform([&] { done.set_value(); });
    loop->wakeUp();
    done.get_future().wait();
  }

  // One refresh of the screens, then everything it set off.
  void refresh(platform::Duration period = kSixtyHz) {
    links.tick(period);
    settle();
  }

  // Steps virtual time, running what falls due on the way.
  void advance(platform::Duration span) {
    queue.runFor(span);
    settle();
  }

  // Waits (on the real clock, at most 10 s) for what other threads set off, such as a wake.
  bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 10000; ++i) {
      settle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  // Publishes one NV12 frame of one colour as a console writer does; with `wake` it also sends
  // the wake datagram.
  void publish(int width = 64, int height = 36, bool wake = false, std::uint8_t luma = 128,
               std::uint32_t sourceMode = video_region::kSourceConsole) {
    std::vector<std::uint8_t> y(std::size_t(width * height), luma);
    std::vector<std::uint8_t> uv(std::size_t((width + 1) / 2 * 2 * ((height + 1) / 2)), 128);
    video_region::SourceFrame frame;
    frame.pixelFormat = video_region::kPixelFormatNv12;
    frame.width = std::uint64_t(width);
    frame.height = std::uint64_t(height);
    frame.image = {y.data(), std::uint64_t(width)};
    frame.chroma = {uv.data(), std::uint64_t((width + 1) / 2 * 2)};
    ASSERT_TRUE(
        video_region::publishFrame(writer->mapIfNeeded(), frame, sourceMode, video_region::wallClockMs()));
    if (wake) writer->sendWake();
  }

  // How many mappings of the region this process holds (the writer's and the raw view's among them).
  int regionMappings() const {
    std::ifstream maps("/proc/self/maps");
    const std::string object = "/dev/shm" + regionName.name();
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
      const std::size_t at = line.find(object);
      if (at != std::string::npos && (at + object.size() == line.size() || line[at + object.size()] == ' '))
        ++count;
    }
    return count;
  }

  std::uint64_t publishSeq() const { return raw->u64(video_region_test::offset::publishSeq); }
  std::uint32_t pinMask() const { return raw->u32(video_region_test::offset::readerPinMask); }

  // The statistics scripts the page got, as their argument lists ("true, 64, 36, 0, 3").
  std::vector<std::string> statsSent() const {
    std::vector<std::string> found;
    if (!probe(player).webView) return found;
    const std::string prefix = "if (window.__onNativeVideoStats) window.__onNativeVideoStats(";
    for (const std::string& script : platform::standInEngine(*probe(player).webView).evaluatedScripts()) {
      if (script.rfind(prefix, 0) == 0)
        found.push_back(script.substr(prefix.size(), script.size() - prefix.size() - 2));
    }
    return found;
  }

  // Frames the stage has put on screen.
  int presented() {
    if (gpu.device()) gpu.device()->waitUntilIdle();
    return static_cast<platform::StandInGpuLayer&>(probe(player).metalStageView->metalLayer())
        .presentedCount();
  }

  static constexpr char kPage[] = "http://127.0.0.1:8787/ps5-player";

  platform::VirtualClock clock;
  platform::MainQueue queue{clock};
  platform::Application application{queue, {testScreen(1920, 1080)}};
  platform::StandInGpu gpu{true};
  platform::StandInDisplayLinks links;
  platform::StandInProcessActivities activities;
  test_support::TempFolder folder;
  std::string wakePath;
  std::optional<video_region_test::ScopedEnv> wakeEnv;
  video_region_test::ScopedRegionName regionName;
  std::shared_ptr<video_region::CorvelVideoShmRegion> writer =
      std::make_shared<video_region::CorvelVideoShmRegion>();
  std::optional<video_region_test::RawRegion> raw;
  std::shared_ptr<player::Ps5PlayerWindowController> player;

  std::vector<std::optional<platform::Rect>> bounds;
  std::vector<bool> popovers;
  std::vector<bool> suppressed;
  std::vector<double> insets;
  std::vector<bool> live;
  int closedByUser = 0;
};
