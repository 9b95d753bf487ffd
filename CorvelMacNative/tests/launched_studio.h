// Test support: a launched Studio daemon on its own main queue (on the clock given, the real one
// by default), with its own hot keys, power assertions, audio players, a fake speech engine,
// controllers, the player's GPU, display links and activities, and a pipe as its command input.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/daemon/studio/studio_app_delegate.h"
#include "CorvelMacNative/platform/api/controllers/game_controllers_model.h"
#include "CorvelMacNative/platform/standin/audio_player_stand_in.h"
#include "CorvelMacNative/platform/standin/display_link_stand_in.h"
#include "CorvelMacNative/platform/standin/gpu_stand_in.h"
#include "CorvelMacNative/platform/standin/hot_keys_stand_in.h"
#include "CorvelMacNative/platform/standin/power_assertions_stand_in.h"
#include "CorvelMacNative/platform/standin/process_activity_stand_in.h"
#include "CorvelMacNative/platform/standin/testing/speech_synthesizer_fake.h"

inline platform::Display testScreen(double width, double height) {
  return {1, "Built-in", {0, 0, width, height}, {0, 0, width, height}, 1};
}

class LaunchedStudio {
 public:
  explicit LaunchedStudio(std::vector<platform::Display> screens = {testScreen(1920, 1080)},
                          const std::string& programPath = {}, platform::Clock& clock = platform::realClock())
      : queue(clock), application(queue, std::move(screens)) {
    EXPECT_EQ(::pipe(input), 0);
    const studio::DaemonServices services{
        &hotKeys,
        &power,
        input[0],
        programPath,
        &audioPlayers,
        &speech,
        &controllers,
        [this](std::uint64_t count) {
          commandsRun = count;
          if (commandsRan) commandsRan(count);
        },
        &platform::systemWindowServer(),
        player::PlayerServices{&clock, &gpu, &displayLinks, &activities, {14, 0, 0}}};
    delegate = std::make_shared<studio::StudioAppDelegate>(*platform::Url::parse("http://127.0.0.1:9/studio"),
                                                           application, services);
    application.setDelegate(delegate);
    application.finishLaunching();
  }
  ~LaunchedStudio() {
    endInput();
    delegate->waitForCommandReader();
    ::close(input[0]);
  }
  LaunchedStudio(const LaunchedStudio&) = delete;
  LaunchedStudio& operator=(const LaunchedStudio&) = delete;

  void send(const std::string& lines) {
    ASSERT_EQ(::write(input[1], lines.data(), lines.size()), ssize_t(lines.size()));
  }
  void endInput() {
    if (input[1] >= 0) ::close(input[1]);
    input[1] = -1;
  }
  // Ends the input and runs everything the reader submitted.
  void runInput(const std::string& lines) {
    send(lines);
    endInput();
    delegate->waitForCommandReader();
    queue.runPending();
  }

  platform::MainQueue queue;
  platform::Application application;
  // Host commands run so far, and what else to do after each (scripted input).
  std::uint64_t commandsRun = 0;
  std::function<void(std::uint64_t)> commandsRan;
  platform::StandInHotKeyRegistry hotKeys;
  platform::StandInPowerAssertions power;
  platform::StandInAudioPlayers audioPlayers{queue.clock()};
  platform::FakeSpeechEngine speech;
  platform::ModelGameControllers controllers;
  platform::StandInGpu gpu;
  platform::StandInDisplayLinks displayLinks;
  platform::StandInProcessActivities activities;
  int input[2] = {-1, -1};
  std::shared_ptr<studio::StudioAppDelegate> delegate;
};
