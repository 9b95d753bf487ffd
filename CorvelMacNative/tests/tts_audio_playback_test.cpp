// The speech clip player on virtual time: lanes, flushing, ducking and its restores, the failures
// that end a clip at once, and that every clip that starts is reported done exactly once.
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/daemon/speech/tts_audio_playback_manager.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/standin/audio_player_stand_in.h"
#include "CorvelMacNative/tests/speech_test_support.h"
#include "CorvelMacNative/tests/stdout_capture.h"

namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

class ClipPlayback : public ::testing::Test {
 protected:
  // The manager is released while output is still captured, so anything it writes on the way out
  // stays off the test's own output; take() then discards the text.
  ~ClipPlayback() override {
    manager.reset();
    out.take();
  }

  void play(std::int64_t id, const std::string& lane, int milliseconds, double volume = 1.0,
            bool flush = false, bool duck = true) {
    // The manager takes both flags ahead of the clip and the volume. With the defaults, a clip
    // plays at full volume, ducks the other lanes and flushes nothing.
    manager->play(id, lane, flush, duck, silentClip(milliseconds), volume);
  }

  // Moves the clock in small steps; after each the players catch up and the main queue runs.
  void advance(platform::Duration span) {
    const platform::MonotonicTime end = clock.now() + span;
    while (clock.now() < end) {
      // min() makes the last step end exactly at the target: 25 ms is walked as 10, 10 and 5. The
      // players go before the queue because the report of a finished clip reaches the manager only
      // when the queue runs; in the other order it would wait for the next step.
      clock.advanceTo(std::min(end, clock.now() + platform::Duration(10ms)));
      players.waitUntilIdle();
      queue.runPending();
    }
  }

  // The clip events since the last call.
  Events events() {
    // peek() leaves the text in the capture, so the full list is parsed each time and seen_ marks
    // where the unread part begins. Tests call events() and ignore the result to skip what their
    // setup wrote.
    const Events all = clipEvents(out.peek());
    Events fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  // Players are numbered from 1 in the order they are made. That is not the clip id; the two agree
  // only while a test's ids also count up from 1.
  float volume(std::uint64_t player) const { return players.volumeOf(player); }

  StdoutCapture out;
  // Declared before the queue and the players, which are built on it, so it outlives them.
  platform::VirtualClock clock;
  platform::MainQueue queue{clock};
  platform::StandInAudioPlayers players{clock};
  std::shared_ptr<speech::TtsAudioPlaybackManager> manager =
      std::make_shared<speech::TtsAudioPlaybackManager>(players, queue);

 private:
  std::size_t seen_ = 0;
};

TEST_F(ClipPlayback, TwoLanesDuckAndRestore) {
  play(1, "a", 3000, 0.5);
  EXPECT_EQ(volume(1), 0.5f);
  play(2, "b", 1000);
  // Ducking multiplies by 0.68: 0.5 becomes 0.34.
  EXPECT_FLOAT_EQ(volume(1), 0.34f);
  EXPECT_EQ(volume(2), 1.0f);
  EXPECT_EQ(manager->active.at(1).volume, 0.5f) << "the stored volume stays the clip's own";
  EXPECT_EQ(events(), (Events{"started 1", "started 2"}));

  // Clip 2 lasts 1000 ms, so this passes its end and leaves clip 1 alone.
  advance(1100ms);
  EXPECT_EQ(events(), (Events{"done 2"}));
  EXPECT_EQ(volume(1), 0.5f);
  advance(2s);
  EXPECT_EQ(events(), (Events{"done 1"}));
  EXPECT_TRUE(manager->active.empty());
}

TEST_F(ClipPlayback, DuckingNeverGoesBelowTheFloor) {
  play(1, "a", 3000, 0.04);
  play(2, "b", 3000);
  // 0.04 times 0.68 is 0.0272, below the floor of 0.03. The restore returns to 0.04, the clip's
  // own volume.
  EXPECT_FLOAT_EQ(volume(1), 0.03f);
  manager->stopLane("B");
  EXPECT_FLOAT_EQ(volume(1), 0.04f);
}

TEST_F(ClipPlayback, ThreeLanesStayDuckedUntilOneIsLeft) {
  play(1, "a", 5000, 0.9);
  play(2, "b", 3000, 0.6);
  play(3, "c", 1000);
  // 0.9 becomes 0.612; ducking it twice would give about 0.416.
  EXPECT_FLOAT_EQ(volume(1), 0.9f * 0.68f) << "ducked from its own volume, not again from the ducked one";
  EXPECT_FLOAT_EQ(volume(2), 0.6f * 0.68f);
  advance(1100ms);
  EXPECT_EQ(events(), (Events{"started 1", "started 2", "started 3", "done 3"}));
  // Two lanes still sound, so the end of the third restores nothing.
  EXPECT_FLOAT_EQ(volume(1), 0.9f * 0.68f);
  EXPECT_FLOAT_EQ(volume(2), 0.6f * 0.68f);
  advance(2s);
  EXPECT_EQ(events(), (Events{"done 2"}));
  EXPECT_FLOAT_EQ(volume(1), 0.9f);
}

TEST_F(ClipPlayback, WithoutDuckingOthersKeepTheirVolume) {
  play(1, "a", 3000, 0.7);
  // The flag belongs to the clip that starts and decides what happens to the others.
  play(2, "b", 3000, 1.0, false, /*duck=*/false);
  EXPECT_FLOAT_EQ(volume(1), 0.7f);
}

TEST_F(ClipPlayback, ANewClipReplacesItsLaneWhateverTheLetterCase) {
  play(1, "Narration", 3000);
  play(2, "NARRATION", 3000);
  EXPECT_EQ(events(), (Events{"started 1", "done 1", "started 2"}));
  EXPECT_EQ(manager->active.size(), 1u);
  EXPECT_EQ(volume(2), 1.0f);
}

// A flush from another lane spares the quick narration, while a flush in that lane, matched in any
// letter case, replaces it like any clip of its own lane.
TEST_F(ClipPlayback, Flushing) {
  struct Case {
    const char* lane;
    std::set<std::int64_t> survivors;
  };
  for (const Case& c : {Case{"dialogue", {3, 9}}, Case{"__QUICK_narration__", {9}}}) {
    SCOPED_TRACE(c.lane);
    play(1, "dialogue", 5000, 0.8);
    play(2, "menu", 5000, 0.8);
    play(3, "__quick_narration__", 5000, 0.8);
    events();
    play(9, c.lane, 5000, 0.8, /*flush=*/true);
    std::set<std::int64_t> left;
    for (const auto& [id, clip] : manager->active) left.insert(id);
    EXPECT_EQ(left, c.survivors);
    // No ducking after a flush: the quick narration, when kept, plays at its own volume.
    EXPECT_FLOAT_EQ(volume(players.playersMade()), 0.8f);
    // Clip 3 was made just before clip 9, so its player is the last but one in either round.
    // Ducked, it would be at 0.544.
    if (c.survivors.contains(3)) {
      EXPECT_FLOAT_EQ(volume(players.playersMade() - 1), 0.8f);
    }
    const Events seen = events();
    EXPECT_EQ(seen.back(), "started 9");
    // One start, plus one done for each of the three earlier clips that did not survive: 1 + 3 - 1
    // = 3 in the first round, 4 in the second.
    EXPECT_EQ(seen.size(), 1 + 3 - (c.survivors.size() - 1));
    manager->stopAll();
    events();
  }
}

TEST_F(ClipPlayback, StopOperations) {
  const auto start = [&] {
    play(1, "a", 5000);
    play(2, "A", 5000);  // replaces 1
    play(3, "b", 5000);
    play(4, "c", 5000);
    events();
  };
  start();
  manager->stopLane("B");
  EXPECT_EQ(events(), (Events{"done 3"}));
  manager->stopAllExceptLane("C");
  EXPECT_EQ(events(), (Events{"done 2"}));
  EXPECT_EQ(volume(players.playersMade()), 1.0f) << "the one clip left is un-ducked";
  manager->stopAll();
  EXPECT_EQ(events(), (Events{"done 4"}));
  // Stopping with nothing active writes no line.
  manager->stopAll();
  EXPECT_EQ(events(), Events{});
}

// The kept range is 0.03 to 1. NaN has no order among numbers, so its result depends on how the
// check is written; it has to be the lower bound.
TEST_F(ClipPlayback, VolumesAreClamped) {
  for (const auto& [given, kept] : {std::pair{0.0, 0.03f},
                                    {5.0, 1.0f},
                                    {1.0, 1.0f},
                                    {0.03, 0.03f},
                                    {-2.0, 0.03f},
                                    {std::nan(""), 0.03f},
                                    {0.5, 0.5f}}) {
    EXPECT_FLOAT_EQ(speech::clampClipVolume(given), kept) << given;
  }
}

TEST_F(ClipPlayback, ClipsThatCannotPlayAreDoneAtOnceAndTouchNothingElse) {
  play(1, "a", 5000, 0.5);
  play(2, "b", 5000, 0.5);
  events();
  const std::string notAudio = "bm90IGF1ZGlvIGF0IGFsbA==";  // "not audio at all"
  // Wrong characters, missing padding, a space inside, no text, and proper base64 that holds no
  // audio. Each fails before the flush and the lane stop it asks for, so clips 1 and 2 play on.
  for (const std::string& b64 :
       {std::string("!!!"), std::string("UklGRg"), std::string("UklG Rg=="), std::string(), notAudio}) {
    SCOPED_TRACE(b64);
    manager->play(7, "a", /*flush=*/true, true, b64, 1.0);
    EXPECT_EQ(events(), (Events{"done 7"}));
    EXPECT_EQ(manager->active.size(), 2u);
    EXPECT_FLOAT_EQ(volume(1), 0.34f);
  }
  // Both players belong to clips 1 and 2; a failed clip does not get as far as having one made.
  EXPECT_EQ(players.playersMade(), 2u);
}

// A refusal comes later than a decoding failure: lane a is already stopped and lane b ducked. Clip
// 1 is therefore reported done first, and clip 3 is done without having started.
TEST_F(ClipPlayback, ARefusedStartIsDoneButItsLaneStopStays) {
  play(1, "a", 5000, 0.5);
  play(2, "b", 5000, 0.5);
  events();
  players.setRefusePlay(true);
  play(3, "a", 5000);
  EXPECT_EQ(events(), (Events{"done 1", "done 3"}));
  EXPECT_EQ(manager->active.size(), 1u);
  EXPECT_FLOAT_EQ(volume(2), 0.34f) << "the ducking of the refused clip stays";
}

TEST_F(ClipPlayback, ADecodeErrorEndsTheClipLikeItsEnd) {
  play(1, "a", 5000, 0.5);
  // Set after clip 1 and cleared after clip 2, so the error is meant for clip 2 alone. That clip
  // is 5000 ms long, so a done within 500 ms comes from the error at 400 ms.
  players.setDecodeErrorAfter(400ms);
  play(2, "b", 5000);
  players.setDecodeErrorAfter(std::nullopt);
  advance(500ms);
  EXPECT_EQ(events(), (Events{"started 1", "started 2", "done 2"}));
  EXPECT_EQ(volume(1), 0.5f);
}

TEST_F(ClipPlayback, AFinishAfterAStopAddsNothing) {
  play(1, "a", 300);
  events();
  // The player reaches its end and reports it; the stop comes before the report is handled.
  clock.advance(400ms);
  players.waitUntilIdle();
  manager->stopAll();
  // The waiting report now finds its clip gone and must not write a second done. advance() would
  // have run the queue before the stop, which is why the clock is moved directly.
  queue.runPending();
  EXPECT_EQ(events(), (Events{"done 1"}));
}

TEST_F(ClipPlayback, ASameIdInAnotherLaneIsReplacedSilently) {
  play(5, "a", 5000);
  play(5, "b", 5000);
  EXPECT_EQ(events(), (Events{"started 5", "started 5"}));
  // Active clips are keyed by id, so the second takes over the first one's entry, and the first
  // gets no done line.
  ASSERT_EQ(manager->active.size(), 1u);
  EXPECT_EQ(manager->active.at(5).lane, "b");
  const auto last = players.events().back();
  EXPECT_EQ(last.kind, platform::StandInAudioPlayers::Event::Kind::stop)
      << "the replaced clip stops sounding";
  EXPECT_EQ(last.player, 1u);
  // Longer than either clip, so a late end of the first would show as an extra done.
  advance(6s);
  EXPECT_EQ(events(), (Events{"done 5"}));
}

// Random plays, stops and finishes: every clip that started is reported done once, except one
// whose entry a later clip with the same id replaced; failed plays (negative ids here) are done
// without starting.
TEST_F(ClipPlayback, EveryStartedClipIsDoneOnce) {
  // The fixed seed repeats the run, but the standard leaves the distributions' algorithms to the
  // library, so another library may draw other steps.
  std::mt19937 random(20261217);
  const std::vector<std::string> lanes = {"a", "A", "b", "c", "__quick_narration__"};
  int failedPlays = 0;
  for (int step = 0; step < 300; ++step) {
    // 0 to 4 play, with 0 flushing and 1 and 3 ducking; 5 plays a clip that fails; 6 and 7 stop; 8
    // and 9 let time pass.
    const int action = std::uniform_int_distribution(0, 9)(random);
    const std::string& lane = lanes[std::uniform_int_distribution<std::size_t>(0, lanes.size() - 1)(random)];
    if (action < 5) {
      // Twelve ids make repeats frequent, and lengths of 50 to 900 ms against steps of 10 to 400
      // ms let some clips end by themselves and others be cut off.
      play(std::uniform_int_distribution(1, 12)(random), lane, std::uniform_int_distribution(50, 900)(random),
           std::uniform_real_distribution(0.0, 1.2)(random), action == 0, action % 2 == 1);
    } else if (action == 5) {
      manager->play(-1 - failedPlays, lane, false, true, "not base64", 1.0);
      ++failedPlays;
    } else if (action == 6) {
      manager->stopLane(lane);
    } else if (action == 7) {
      manager->stopAllExceptLane(lane);
    } else {
      advance(std::chrono::milliseconds(std::uniform_int_distribution(10, 400)(random)));
    }
  }
  manager->stopAll();
  // Reports still queued are handled here, so a late duplicate would be in the list read below.
  advance(1s);

  std::set<std::int64_t> open;
  int failedDone = 0;
  for (const std::string& event : events()) {
    const std::int64_t id = std::stoll(event.substr(event.find(' ') + 1));
    if (event.starts_with("started")) {
      open.insert(id);  // a replaced clip leaves no trace of its own
    } else if (id < 0) {
      ++failedDone;
    } else {
      // erase() returns 0 for an id that is not open, so a second done for the same clip fails
      // here.
      EXPECT_EQ(open.erase(id), 1u) << "done " << id << " without a clip";
    }
  }
  EXPECT_TRUE(open.empty());
  EXPECT_EQ(failedDone, failedPlays);
  EXPECT_TRUE(manager->active.empty());
}

}  // namespace
