// The speech commands as the host sends them: "play_tts_clip" and its defaults, the three forms
// of "stop_tts", "quit" silencing every clip, and "synth_apple_tts".
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/tests/launched_studio.h"
#include "CorvelMacNative/tests/speech_test_support.h"
#include "CorvelMacNative/tests/stdout_capture.h"

namespace {

using Events = std::vector<std::string>;

class SpeechCommands : public ::testing::Test, protected LaunchedStudio {
 protected:
  // A destructor's body runs before members and bases are destroyed, so the captured output is
  // taken while the studio still exists.
  ~SpeechCommands() override { out.take(); }

  void command(nlohmann::json object) {
    const std::string name = object["cmd"];
    delegate->commandDispatcher(name, object);
  }
  void playClip(nlohmann::json object) {
    object["cmd"] = "play_tts_clip";
    // 20 seconds of silence, unless the test supplies its own audio.
    if (!object.contains("b64")) object["b64"] = silentClip(20000);
    command(object);
  }
  // A set compares without regard to the order in which the clips started.
  std::set<std::int64_t> playing() const {
    std::set<std::int64_t> ids;
    for (const auto& [id, clip] : delegate->ttsPlayer->active) ids.insert(id);
    return ids;
  }

  StdoutCapture out;
};

TEST_F(SpeechCommands, PlayReadsItsKeysWithTheirDefaults) {
  // The id 3.9 is cut to 3, and volume 0 is raised to the lowest volume, 0.03. The next clip's
  // volume of 5 is brought down to 1.
  playClip({{"clipId", 3.9}, {"lane", "x"}, {"volume", 0}});
  playClip({{"clipId", 4}, {"lane", "y"}, {"volume", 5}, {"duckOthers", false}});
  playClip({{"lane", 7}, {"volume", "loud"}});  // clip 0, lane "default", volume 1
  EXPECT_EQ(clipEvents(out.peek()), (Events{"started 3", "started 4", "started 0"}));
  ASSERT_EQ(playing(), (std::set<std::int64_t>{0, 3, 4}));
  EXPECT_EQ(delegate->ttsPlayer->active.at(0).lane, "default");
  // volumeOf counts players from 1 in starting order, while active is keyed by clip id: player 1
  // is clip 3, player 2 is clip 4 and player 3 is clip 0.
  EXPECT_FLOAT_EQ(audioPlayers.volumeOf(1), 0.03f);
  EXPECT_FLOAT_EQ(audioPlayers.volumeOf(2), 0.68f) << "ducked by the third clip";
  EXPECT_FLOAT_EQ(audioPlayers.volumeOf(3), 1.0f);
  EXPECT_EQ(delegate->ttsPlayer->active.at(3).volume, 0.03f);
  // The clip keeps its own volume of 1 while its player is ducked to 0.68.
  EXPECT_EQ(delegate->ttsPlayer->active.at(4).volume, 1.0f);
  for (const auto& event : eventLines(out.peek())) EXPECT_TRUE(event["clipId"].is_number_integer());

  // Audio that cannot be decoded still ends in a done event, so the host is not left waiting for
  // the clip.
  playClip({{"clipId", 8}, {"b64", "%%%"}});
  EXPECT_EQ(clipEvents(out.peek()).back(), "done 8");
}

TEST_F(SpeechCommands, StopTtsRows) {
  struct Case {
    nlohmann::json keys;
    std::set<std::int64_t> left;
  };
  // Each row names the clips that survive out of lanes a, b and c. Lanes match without regard to
  // case, so "B" stops clip 2. An empty lane counts as absent, which lets the third row's "A"
  // spare clip 1; an empty excludeLane spares nothing.
  const Case cases[] = {
      {{{"lane", "B"}}, {1, 3}},
      {{{"lane", "b"}, {"excludeLane", "a"}}, {1, 3}},  // the lane wins
      {{{"lane", ""}, {"excludeLane", "A"}}, {1}},
      {{{"lane", 5}, {"excludeLane", "c"}}, {3}},  // a lane of the wrong kind counts as absent
      {{{"excludeLane", ""}}, {}},
      {nlohmann::json::object(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.dump());
    playClip({{"clipId", 1}, {"lane", "a"}});
    playClip({{"clipId", 2}, {"lane", "b"}});
    playClip({{"clipId", 3}, {"lane", "c"}});
    nlohmann::json stop = c.keys;
    stop["cmd"] = "stop_tts";
    command(stop);
    EXPECT_EQ(playing(), c.left);
    // Clears the survivors, because the next row starts clips 1 to 3 again.
    delegate->ttsPlayer->stopAll();
  }
}

TEST_F(SpeechCommands, QuitSilencesEveryClipBeforeTerminating) {
  playClip({{"clipId", 1}, {"lane", "a"}});
  playClip({{"clipId", 2}, {"lane", "__quick_narration__"}});
  command({{"cmd", "quit"}});
  // Both done events must already be in the output when quit returns, including the one for the
  // narration lane.
  EXPECT_EQ(clipEvents(out.peek()), (Events{"started 1", "started 2", "done 1", "done 2"}));
  EXPECT_TRUE(delegate->ttsPlayer->active.empty());
  EXPECT_TRUE(application.isTerminated());
}

TEST_F(SpeechCommands, SynthAppleTtsReadsItsKeys) {
  command({{"cmd", "synth_apple_tts"}, {"reqId", 12}, {"text", "chào"}, {"rate", 2}});
  // Without "reqId" the request gets 0, and a rate that is not a number gives 0.5.
  command({{"cmd", "synth_apple_tts"}, {"text", "x"}, {"rate", "fast"}});
  ASSERT_EQ(speech.requests().size(), 2u);
  EXPECT_EQ(speech.requests()[0].text, "chào");
  EXPECT_NEAR(speech.requests()[0].rate, 0.669, 0.001);
  EXPECT_FLOAT_EQ(speech.requests()[1].rate, 0.5f);
  // The second request is answered first, so the reply must carry that request's own id, 0. An
  // empty buffer ends the speech, and with no samples before it the "wav" text is empty.
  speech.deliver(1, {platform::pcmBuffer(22050.0, std::vector<std::int16_t>{})});
  // The event is expected only after the queue's pending work has run.
  queue.runPending();
  const auto events = eventLines(out.peek());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (nlohmann::json{{"event", "apple_tts_done"}, {"reqId", 0}, {"wav", ""}}));
  speech.deliver(0, {platform::pcmBuffer(22050.0, std::vector<std::int16_t>{})});
}

}  // namespace
