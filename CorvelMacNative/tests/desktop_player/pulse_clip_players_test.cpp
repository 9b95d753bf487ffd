// Speech clips on the desktop, heard from a private PulseAudio server's null sink monitor: a tone
// clip sounds for its length, a ducked lane plays at 0.68 of its volume, stopping silences at once,
// and without a server the clips run silently with the same events and one line on standard error.
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/daemon/speech/tts_audio_playback_manager.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/desktop/capture/pulse_connection.h"
#include "CorvelMacNative/platform/desktop/pulse_clip_players.h"
#include "CorvelMacNative/shared/base64.h"
#include "CorvelMacNative/tests/speech_test_support.h"
#include "CorvelMacNative/tests/stdout_capture.h"
#include "testing/desktop/pulse/private_sound_server.h"
#include "testing/desktop/pulse/test_sounds.h"

namespace {

using namespace std::chrono_literals;
using platform::desktop::PulseConnection;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kWindow = kRate / 100;  // 10 ms of recorded samples

// A base64 WAV clip of a sine at `amplitude`.
std::string toneClip(double hz, int milliseconds, double amplitude) {
  return shared::base64Encode(desktop_test::toneWav(hz, milliseconds / 1000.0, amplitude));
}

// Records the null sink's monitor (48 kHz mono floats) from its creation to its end. Recording in
// 10 ms fragments keeps the null sink's latency that low (idle, it renders two seconds at once),
// so what plays is heard, and played out, about when it is written.
class MonitorRecording {
 public:
  MonitorRecording() : connection_(PulseConnection::open("recorder")) {
    if (!connection_ || !connect()) return;
    // Past the block the idle sink rendered before this stream asked for less.
    const auto deadline = Clock::now() + 5s;
    while (size() < std::size_t(kWindow) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ready_ = size() >= std::size_t(kWindow);
  }

 private:
  bool connect() {
    PulseConnection::Lock lock(*connection_);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    stream_ = pa_stream_new(connection_->context(), "recorder", &spec, nullptr);
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* self) { static_cast<MonitorRecording*>(self)->connection_->signal(); },
        this);
    pa_stream_set_read_callback(
        stream_,
        [](pa_stream* stream, std::size_t, void* self) {
          static_cast<MonitorRecording*>(self)->read(stream);
        },
        this);
    pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), 0, 0, 0,
                              static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec))};
    pa_stream_connect_record(stream_, "speakers.monitor", &attributes, PA_STREAM_ADJUST_LATENCY);
    while (pa_stream_get_state(stream_) == PA_STREAM_CREATING) pa_threaded_mainloop_wait(connection_->loop());
    return pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

 public:
  ~MonitorRecording() {
    if (!stream_) return;
    {
      PulseConnection::Lock lock(*connection_);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    connection_.reset();
  }

  bool ready() const { return ready_; }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  // The amplitude of `hz` in each 10 ms window recorded from `from` on.
  std::vector<double> amplitudes(double hz, std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    std::vector<double> result;
    for (std::size_t at = from; at + kWindow <= samples_.size(); at += kWindow) {
      const std::vector<float> window(samples_.begin() + static_cast<std::ptrdiff_t>(at),
                                      samples_.begin() + static_cast<std::ptrdiff_t>(at + kWindow));
      result.push_back(desktop_test::toneAmplitude(window, hz, kRate));
    }
    return result;
  }

 private:
  void read(pa_stream* stream) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0) {
      if (bytes == 0) break;
      std::lock_guard lock(mutex_);
      if (data != nullptr) {
        const auto* floats = static_cast<const float*>(data);
        samples_.insert(samples_.end(), floats, floats + bytes / sizeof(float));
      } else {
        samples_.resize(samples_.size() + bytes / sizeof(float), 0.0f);  // a hole reads as silence
      }
      pa_stream_drop(stream);
    }
  }

  std::unique_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
};

// The windows whose amplitude is above `threshold`.
int windowsAbove(const std::vector<double>& amplitudes, double threshold) {
  return static_cast<int>(
      std::count_if(amplitudes.begin(), amplitudes.end(), [&](double a) { return a > threshold; }));
}

double mean(const std::vector<double>& values, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += values[i];
  return sum / static_cast<double>(to - from);
}

// The speech clip player of the daemon on the desktop's players, its main queue run by the test.
class DesktopClips : public testing::Test {
 protected:
  ~DesktopClips() override {
    manager.reset();
    // Failures were written into the capture: show them.
    const std::string written = out.take();
    if (HasFailure()) std::fputs(written.c_str(), stderr);
  }

  // Runs the main queue until `done` or the deadline.
  template <class Done>
  bool runUntil(Done done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      queue.runPending();
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  std::vector<std::string> events() { return clipEvents(out.peek()); }

  StdoutCapture out;
  platform::MainQueue queue{platform::realClock()};
  platform::desktop::PulseClipPlayers players;
  std::shared_ptr<speech::TtsAudioPlaybackManager> manager =
      std::make_shared<speech::TtsAudioPlaybackManager>(players, queue);
};

#define SKIP_WITHOUT(server)                                                \
  if (!(server).ready()) {                                                  \
    GTEST_SKIP() << "no private PulseAudio server: " << (server).failure(); \
  }

TEST_F(DesktopClips, AToneClipSoundsForItsLengthAndEndsWhenPlayedOut) {
  desktop_test::PrivateSoundServer server;
  SKIP_WITHOUT(server);
  MonitorRecording recording;
  ASSERT_TRUE(recording.ready());
  const auto start = Clock::now();
  manager->play(1, "a", false, true, toneClip(440, 600, 0.5), 1.0);
  ASSERT_TRUE(players.audible());
  ASSERT_TRUE(runUntil([&] { return events().size() == 2; }));
  const auto took = Clock::now() - start;
  EXPECT_EQ(events(), (std::vector<std::string>{"started 1", "done 1"}));
  EXPECT_GE(took, 600ms) << "done only once the server has played the clip out";
  EXPECT_LT(took, 1200ms);
  std::this_thread::sleep_for(100ms);

  const std::vector<double> tone = recording.amplitudes(440);
  const int sounding = windowsAbove(tone, 0.25);
  EXPECT_NEAR(sounding, 60, 4) << "600 ms of tone in 10 ms windows";
  const auto loudest = *std::max_element(tone.begin(), tone.end());
  EXPECT_NEAR(loudest, 0.5, 0.05) << "at full volume";
}

TEST_F(DesktopClips, ADuckedLanePlaysAtItsShareAndStopSilencesAtOnce) {
  desktop_test::PrivateSoundServer server;
  SKIP_WITHOUT(server);
  MonitorRecording recording;
  ASSERT_TRUE(recording.ready());
  manager->play(1, "a", false, true, toneClip(440, 4000, 0.5), 0.8);
  std::this_thread::sleep_for(600ms);
  manager->play(2, "b", false, true, toneClip(1000, 4000, 0.5), 1.0);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(desktop_test::streamCounts().second, 2) << "one stream per clip";

  const std::vector<double> first = recording.amplitudes(440);
  const std::vector<double> second = recording.amplitudes(1000);
  const auto firstOn = static_cast<std::size_t>(
      std::find_if(first.begin(), first.end(), [](double a) { return a > 0.1; }) - first.begin());
  const auto secondOn = static_cast<std::size_t>(
      std::find_if(second.begin(), second.end(), [](double a) { return a > 0.1; }) - second.begin());
  ASSERT_LT(firstOn + 30, secondOn);
  ASSERT_LT(secondOn + 40, first.size());
  const double before = mean(first, firstOn + 5, secondOn - 5);
  const double after = mean(first, secondOn + 10, secondOn + 40);
  EXPECT_NEAR(before, 0.5 * 0.8, 0.03) << "its own volume";
  EXPECT_NEAR(after / before, 0.68, 0.03) << "ducked by the second lane";
  EXPECT_NEAR(mean(second, secondOn + 10, secondOn + 40), 0.5, 0.03);

  // stop_tts: both end at once, though each had more than two seconds left.
  const std::size_t stoppedAt = recording.size();
  manager->stopAll();
  EXPECT_EQ(desktop_test::streamCounts().second, 0) << "the streams are gone when the stop returns";
  std::this_thread::sleep_for(500ms);
  const std::vector<double> firstAfter = recording.amplitudes(440, stoppedAt);
  const std::vector<double> secondAfter = recording.amplitudes(1000, stoppedAt);
  ASSERT_GE(firstAfter.size(), 40u);
  EXPECT_LE(windowsAbove(firstAfter, 0.02), 10) << "silent within 100 ms";
  EXPECT_LE(windowsAbove(secondAfter, 0.02), 10);
  EXPECT_EQ(windowsAbove(std::vector<double>(firstAfter.begin() + 15, firstAfter.end()), 0.02), 0);
  EXPECT_EQ(windowsAbove(std::vector<double>(secondAfter.begin() + 15, secondAfter.end()), 0.02), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"started 1", "started 2", "done 1", "done 2"}));
}

// The same clips with and without a server: the same events at the same times; only the missing
// server is told on standard error, once.
TEST_F(DesktopClips, WithoutAServerClipsRunSilentlyWithTheSameEvents) {
  for (const bool withServer : {true, false}) {
    SCOPED_TRACE(withServer ? "with a server" : "without one");
    std::optional<desktop_test::PrivateSoundServer> server;
    std::optional<MonitorRecording> recording;
    const char* saved = std::getenv("PULSE_SERVER");
    const std::string savedServer = saved ? saved : "";
    if (withServer) {
      server.emplace();
      SKIP_WITHOUT(*server);
      ASSERT_TRUE(recording.emplace().ready());
    } else {
      ::setenv("PULSE_SERVER", "unix:/nonexistent/corvel-no-sound-server", 1);
    }
    platform::desktop::PulseClipPlayers clipPlayers;
    auto clips = std::make_shared<speech::TtsAudioPlaybackManager>(clipPlayers, queue);
    StderrCapture err;
    StdoutCapture clipOut;
    const auto start = Clock::now();
    clips->play(1, "a", false, false, silentClip(300), 1.0);
    clips->play(2, "b", false, false, silentClip(600), 1.0);
    std::vector<Clock::duration> doneAt;
    ASSERT_TRUE(runUntil([&] {
      const auto seen = clipEvents(clipOut.peek());
      if (seen.size() > doneAt.size() + 2) doneAt.push_back(Clock::now() - start);
      return seen.size() == 4;
    }));
    EXPECT_EQ(clipEvents(clipOut.take()),
              (std::vector<std::string>{"started 1", "started 2", "done 1", "done 2"}));
    ASSERT_EQ(doneAt.size(), 2u);
    EXPECT_GE(doneAt[0], 300ms);
    EXPECT_LT(doneAt[0], 600ms);
    EXPECT_GE(doneAt[1], 600ms);
    EXPECT_LT(doneAt[1], 900ms);
    clips->play(3, "a", false, false, silentClip(50), 1.0);
    ASSERT_TRUE(runUntil([&] { return clips->active.empty(); }));
    EXPECT_EQ(clipPlayers.audible(), withServer);
    const std::string said = err.take();
    if (withServer) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
      EXPECT_NE(said.find("no sound server"), std::string::npos) << said;
    }
    clips.reset();
    if (!withServer) {
      if (saved) {
        ::setenv("PULSE_SERVER", savedServer.c_str(), 1);
      } else {
        ::unsetenv("PULSE_SERVER");
      }
    }
  }
}

// The sound server going away while a clip plays: the clip runs on silently and ends when its time
// is up, and the next clip plays silently too, with the same events.
TEST_F(DesktopClips, ASoundServerThatDiesMidClipLeavesTheClipsSilent) {
  std::optional<desktop_test::PrivateSoundServer> server(std::in_place);
  SKIP_WITHOUT(*server);
  const auto start = Clock::now();
  manager->play(1, "a", false, true, toneClip(440, 1000, 0.5), 1.0);
  ASSERT_TRUE(runUntil([&] { return events().size() == 1; }));
  std::this_thread::sleep_for(200ms);
  ::kill(server->pid(), SIGKILL);
  server.reset();
  ASSERT_TRUE(runUntil([&] { return events().size() == 2; }));
  EXPECT_GE(Clock::now() - start, 1000ms) << "the clip keeps its length";
  manager->play(2, "a", false, true, toneClip(440, 300, 0.5), 1.0);
  ASSERT_TRUE(runUntil([&] { return events().size() == 4; }));
  EXPECT_EQ(events(), (std::vector<std::string>{"started 1", "done 1", "started 2", "done 2"}));
}

}  // namespace
