// The stand-in audio player: which bytes make a player, that a clip ends when its length has
// passed on the clock, and what a test can make it do (refuse, fail part of the way).
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/platform/standin/audio_player_stand_in.h"
#include "testing/test_support/fixture_streams.h"
#include "testing/test_support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using Kind = platform::StandInAudioPlayers::Event::Kind;

std::vector<std::uint8_t> fixture(const std::string& name) {
  return test_support::readFile(test_support::fixturePath(CORVEL_SOURCE_DIR, name));
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

struct RecordingDelegate : platform::AudioPlayerDelegate {
  void audioPlayerDidFinishPlaying(platform::AudioPlayer&, bool successfully) override {
    // A good end adds 1 and a failed one adds 100, so a single counter tells them apart. A check
    // for 1 fails on a failed end, on a second end and on no end.
    finished += successfully ? 1 : 100;
  }
  void audioPlayerDecodeErrorDidOccur(platform::AudioPlayer&, const std::string& error) override {
    errors += 1;
    EXPECT_FALSE(error.empty());
  }
  // Atomic, so the test can read the counts even if a callback comes on another thread.
  std::atomic<int> finished{0};
  std::atomic<int> errors{0};
};

class StandInPlayer : public ::testing::Test {
 protected:
  // Moves the clock in small steps, letting the players catch up after each.
  void advance(platform::Duration span) {
    // The end is fixed once, before the clock moves. Measured again in the loop, it would move
    // ahead with the clock and never be reached.
    const platform::MonotonicTime end = clock.now() + span;
    while (clock.now() < end) {
      // The last step is cut so that the clock stops exactly at the end: a span of 25 ms goes to
      // 10, 20 and then 25 ms, not 30.
      clock.advanceTo(std::min(end, clock.now() + platform::Duration(10ms)));
      // Each step waits for the players, so callbacks due by then have been made before the caller
      // looks at its counters.
      players.waitUntilIdle();
    }
  }

  // Declared before the players, which are built on it: members are destroyed in reverse order, so
  // the clock outlives them.
  platform::VirtualClock clock;
  platform::StandInAudioPlayers players{clock};
};

TEST_F(StandInPlayer, ClipsEndWhenTheirLengthHasPlayed) {
  struct Case {
    const char* file;
    platform::Duration length;
  };
  for (const Case& c :
       {Case{"clip_0800ms.wav", 800ms}, Case{"clip_1200ms.mp3", 1200ms}, Case{"clip_1500ms.m4a", 1500ms}}) {
    SCOPED_TRACE(c.file);
    const auto player = players.makePlayer(fixture(c.file));
    ASSERT_TRUE(player);
    RecordingDelegate delegate;
    player->setDelegate(&delegate);
    ASSERT_TRUE(player->prepareToPlay());
    ASSERT_TRUE(player->play());
    EXPECT_TRUE(player->isPlaying());
    // The checks fall 100 ms before and 100 ms after the nominal end. For the 800 ms clip that is
    // 700 ms, still playing, and 900 ms, finished once.
    advance(c.length - 100ms);
    EXPECT_EQ(delegate.finished, 0);
    EXPECT_TRUE(player->isPlaying());
    advance(200ms);
    EXPECT_EQ(delegate.finished, 1);
    EXPECT_EQ(delegate.errors, 0);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_FALSE(player->play()) << "a player plays once";
    // The delegate is declared after the player and so destroyed before it. Clearing the pointer
    // keeps the player from holding one to a dead object.
    player->setDelegate(nullptr);
  }
}

TEST_F(StandInPlayer, StopSilencesAtOnceWithoutADelegateCall) {
  const auto player = players.makePlayer(fixture("clip_0800ms.wav"));
  ASSERT_TRUE(player);
  RecordingDelegate delegate;
  player->setDelegate(&delegate);
  player->setVolume(0.5f);
  ASSERT_TRUE(player->play());
  advance(300ms);
  player->stop();
  EXPECT_FALSE(player->isPlaying());
  // With the 300 ms before the stop this makes 1300 ms, well past the clip's 800 ms, so a natural
  // end that was still pending would have shown up by now.
  advance(1s);
  EXPECT_EQ(delegate.finished + delegate.errors, 0);

  // The log holds the volume in force at each event, so play and stop carry the 0.5 that was set
  // before playing began.
  std::vector<std::pair<Kind, float>> seen;
  for (const auto& event : players.events()) seen.emplace_back(event.kind, event.volume);
  EXPECT_EQ(seen, (std::vector<std::pair<Kind, float>>{
                      {Kind::volume, 0.5f}, {Kind::play, 0.5f}, {Kind::stop, 0.5f}}));
  // Events 1 and 2 are the play and the stop. Their times come from the virtual clock, so the
  // difference can be compared exactly.
  EXPECT_EQ(players.events()[2].time - players.events()[1].time, platform::Duration(300ms));
}

TEST_F(StandInPlayer, VolumeIsLimitedToZeroToOne) {
  const auto player = players.makePlayer(fixture("clip_0800ms.wav"));
  ASSERT_TRUE(player);
  // Only the first entry names its type. The loop takes the element type from it, and the other
  // braces are converted to the same pair of floats.
  for (const auto& [given, kept] : {std::pair{-1.0f, 0.0f}, {0.25f, 0.25f}, {7.0f, 1.0f}}) {
    player->setVolume(given);
    EXPECT_EQ(player->volume(), kept);
    // Players are asked for by number, and the first one made is number 1.
    EXPECT_EQ(players.volumeOf(1), kept);
  }
}

TEST_F(StandInPlayer, RefusedPlaysAndInjectedDecodeErrors) {
  RecordingDelegate delegate;
  // Refusing concerns play() alone: a player is still made from the bytes, and its play() returns
  // false without starting.
  players.setRefusePlay(true);
  const auto refused = players.makePlayer(fixture("clip_0800ms.wav"));
  ASSERT_TRUE(refused);
  refused->setDelegate(&delegate);
  EXPECT_FALSE(refused->play());
  EXPECT_FALSE(refused->isPlaying());
  players.setRefusePlay(false);

  players.setDecodeErrorAfter(300ms);
  const auto failing = players.makePlayer(fixture("clip_1500ms.m4a"));
  ASSERT_TRUE(failing);
  failing->setDelegate(&delegate);
  ASSERT_TRUE(failing->play());
  // The checks stand on either side of the 300 ms limit, at 290 ms and at 310 ms.
  advance(290ms);
  EXPECT_EQ(delegate.errors, 0);
  advance(20ms);
  EXPECT_EQ(delegate.errors, 1);
  // By now 2310 ms have passed, more than the clip's 1500 ms, so a player that went on after its
  // error would have reported a finish.
  advance(2s);
  EXPECT_EQ(delegate.finished, 0);
  EXPECT_EQ(players.events().back().kind, Kind::decodeError);
  refused->setDelegate(nullptr);
  failing->setDelegate(nullptr);
}

TEST_F(StandInPlayer, BytesThatAreNoPlainAudioFileMakeNoPlayer) {
  const std::vector<std::uint8_t> wav = fixture("clip_0800ms.wav");
  // Sun audio: a format the library reads, but not one of the plain audio files allowed.
  std::vector<std::uint8_t> sunAudio = {'.', 's', 'n', 'd', 0, 0, 0,    24,   0, 0, 0x3E, 0x80,
                                        0,   0,   0,   3,   0, 0, 0x1F, 0x40, 0, 0, 0,    1};
  // The 24 header bytes are followed by 16000 bytes of samples, so this case cannot be refused for
  // lack of sound data, as the bare header below is.
  sunAudio.resize(sunAudio.size() + 16000, 0);
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},
      bytesOf("this is not audio at all, only some words"),
      std::vector<std::uint8_t>(wav.begin(), wav.begin() + 44),  // a header without samples
      std::vector<std::uint8_t>(4096, 0),
      sunAudio,
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(players.makePlayer(cases[i]));
  }
  // A refused attempt leaves the count of players alone.
  EXPECT_EQ(players.playersMade(), 0u);
}

// A playlist or a concatenation script naming a local clip is refused before anything opens it.
TEST_F(StandInPlayer, PlaylistsAndScriptsNeverOpenWhatTheyName) {
  test_support::TempFolder folder;
  const std::string target = folder.file("named.wav");
  const std::vector<std::uint8_t> wav = fixture("clip_0800ms.wav");
  // The temporary stream closes at the end of this statement, before the watch is set, so the
  // test's own writing leaves no event behind.
  std::ofstream(target, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));

  // Non-blocking, because the good outcome is that there is nothing to read. A blocking read would
  // then hang the test.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, target.c_str(), IN_OPEN | IN_ACCESS), 0);

  const std::string cases[] = {
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:0.8,\nfile://" +
          target + "\n#EXT-X-ENDLIST\n",
      "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.8,\n" + target + "\n#EXT-X-ENDLIST\n",
      "ffconcat version 1.0\nfile '" + target + "'\n",
      "ffconcat version 1.0\nfile 'file:" + target + "'\nduration 0.8\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(players.makePlayer(bytesOf(text)));
  }
  char events[4096];
  // With no event queued the read fails and returns -1. A single open or access of the clip would
  // give a positive byte count.
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the named clip was opened";
  ::close(watch);
}

}  // namespace
