// Microphones and the system-audio tap on a private PulseAudio server: the listing (sources, not
// the monitors), an audio capture stream that hands on exactly what the source recorded, a
// missing server, and the tap hearing a tone another program plays but not this process's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "CorvelMacNative/capture/audio_capture_stream.h"
#include "CorvelMacNative/capture/device_listing.h"
#include "CorvelMacNative/platform/desktop/capture/desktop_capture_devices.h"
#include "CorvelMacNative/platform/desktop/capture/pulse_connection.h"
#include "CorvelMacNative/platform/desktop/capture/pulse_microphones.h"
#include "CorvelMacNative/platform/desktop/capture/pulse_system_audio_tap.h"
#include "CorvelMacNative/tests/desktop_capture/line_feed.h"
#include "CorvelMacNative/tests/stdout_capture.h"
#include "testing/desktop/pulse/private_sound_server.h"
#include "testing/desktop/pulse/test_sounds.h"
#include "testing/test_support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using platform::desktop::PulseConnection;

// A macro and not a function because GTEST_SKIP returns from the function it stands in. It has to
// be used directly in the test body, before anything there relies on the server.
#define SKIP_WITHOUT(server)                                                \
  if (!(server).ready()) {                                                  \
    GTEST_SKIP() << "no private PulseAudio server: " << (server).failure(); \
  }

// Asks the sound server for its stream counts every 20 ms until `done` accepts them. Streams come
// and go in the server some time after the call that causes it, so the tests wait here instead of
// checking once. In the counts, `first` is used for record streams and `second` for playing ones.
// False means the limit passed.
bool awaitCounts(auto done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(desktop_test::streamCounts())) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The order of the members matters: the private server is there before the microphones are set up,
// and goes only after them.
class PulseAudioCapture : public testing::Test {
 protected:
  desktop_test::PrivateSoundServer server;
  platform::desktop::DesktopCaptureDevices devices{{std::make_shared<platform::desktop::PulseMicrophones>()}};
  capture::DeviceServices services{devices, platform::realClock(), platform::OsVersion{}};
};

TEST_F(PulseAudioCapture, SourcesAreListedWithoutTheMonitors) {
  SKIP_WITHOUT(server);
  StdoutCapture out;
  capture::listAudioInputs(services);
  EXPECT_EQ(out.take(),
            "[{\"id\":\"line_in\",\"name\":\"Line-In\"},{\"id\":\"builtin_mic\",\"name\":\"Built-in "
            "Microphone\"}]\n");
  const auto builtIn = devices.discover({platform::kDeviceTypeBuiltInMicrophone}, platform::MediaType::audio);
  ASSERT_EQ(builtIn.size(), 1u);
  EXPECT_EQ(builtIn[0]->uniqueID(), "builtin_mic");
  // The default input is the line-in, so the built-in microphone above was found by its type and
  // not by being the default.
  EXPECT_EQ(devices.defaultDevice(platform::MediaType::audio)->uniqueID(), "line_in");
  // Only microphones were handed to `devices`, so there is no video device to be the default.
  EXPECT_EQ(devices.defaultDevice(platform::MediaType::video), nullptr);
}

TEST_F(PulseAudioCapture, TheStreamIsWhatTheSourceRecordedByteForByte) {
  SKIP_WITHOUT(server);
  // Half a second of 48 kHz stereo that no converter would leave alone: every sample differs.
  std::vector<std::int16_t> samples(48000);
  // The unsigned product wraps modulo 2^32 and the upper 16 bits become the sample. The first step
  // gives 3554416254, whose upper half is 54236, stored as -11300. A fixed seed gives the same
  // samples in each run.
  std::uint32_t seed = 12345;
  for (std::int16_t& sample : samples) {
    seed = seed * 1103515245u + 12345u;
    sample = static_cast<std::int16_t>(seed >> 16);
  }
  const std::vector<std::uint8_t> wav = desktop_test::wavFile(samples, 2, 48000);
  // Skips the 44 bytes of WAV header; what remains is the bare samples, 48000 of two bytes, so
  // 96000 bytes.
  const std::string expected(wav.begin() + 44, wav.end());

  const int lineIn = server.openLineIn();
  ASSERT_GE(lineIn, 0);
  auto stream = std::make_shared<capture::LiveCaptureAudioStreamServer>();
  LineFeed feed;
  std::istream input(&feed);
  StdoutCapture out;
  // The stream runs until it reads "Q", so it needs its own thread while this one plays the source
  // and watches the output.
  auto status = std::async(
      std::launch::async, [&] { return capture::runAudioCaptureStream("line_in", stream, services, input); });
  // Nothing may be written to the source before the stream records from it, or the beginning could
  // be missing from the output.
  ASSERT_TRUE(awaitCounts([](auto counts) { return counts.first == 1; })) << "no record stream";
  ASSERT_EQ(::write(lineIn, expected.data(), expected.size()), static_cast<ssize_t>(expected.size()));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // "Q" is sent only once all the bytes are out; sent earlier, it could cut off the end. `peek`
  // leaves the output in place for the `take` below.
  while (out.peek().size() < expected.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  feed.push("Q");
  EXPECT_EQ(status.get(), 0);
  const std::string bytes = out.take();
  ASSERT_EQ(bytes.size(), expected.size());
  // Compared as a plain truth value, so a mismatch does not print 96000 bytes twice.
  EXPECT_TRUE(bytes == expected);
  ::close(lineIn);
  // The stream has returned by now, but the server may drop its record stream a little later,
  // hence another wait.
  EXPECT_TRUE(awaitCounts([](auto counts) { return counts.first == 0; })) << "the record stream stays";
}

// Uses no fixture, since that would start a server. PULSE_SERVER names a socket in a fresh, empty
// folder instead, so a sound server running on the machine is not found either.
TEST(PulseAudioWithoutServer, NoInputsAndTheStreamEndsWithStatusTwo) {
  test_support::TempFolder folder;
  const char* saved = std::getenv("PULSE_SERVER");
  // Copied because `setenv` may invalidate the pointer that `getenv` returned.
  const std::string keep = saved ? saved : "";
  ::setenv("PULSE_SERVER", ("unix:" + folder.path() + "/nobody").c_str(), 1);
  platform::desktop::DesktopCaptureDevices devices{{std::make_shared<platform::desktop::PulseMicrophones>()}};
  capture::DeviceServices services{devices, platform::realClock(), platform::OsVersion{}};
  {
    StdoutCapture out;
    capture::listAudioInputs(services);
    EXPECT_EQ(out.take(), "[]\n");
  }
  StderrCapture err;
  std::istringstream input("Q\n");
  // The status is 2 although "Q" is waiting in the input: the device is looked up first, and the
  // lookup fails.
  EXPECT_EQ(capture::runAudioCaptureStream(
                "line_in", std::make_shared<capture::LiveCaptureAudioStreamServer>(), services, input),
            2);
  EXPECT_EQ(err.take(), "Capture audio device not found: line_in\n");
  std::string error;
  EXPECT_EQ(platform::desktop::PulseSystemAudioTap::start(
                {}, [](std::vector<float>) {}, error),
            nullptr);
  EXPECT_EQ(error, "no sound server");
  if (saved) {
    ::setenv("PULSE_SERVER", keep.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

// Two tones tell the programs apart: a child process plays 440 Hz and this process plays 1000 Hz.
// Each case taps the server with another set of excluded process ids and then measures how much of
// either tone arrived.
TEST_F(PulseAudioCapture, TheTapHearsOtherApplicationsButNotTheExcluded) {
  SKIP_WITHOUT(server);
  test_support::TempFolder folder;
  ASSERT_TRUE(desktop_test::writeToneWav(folder.file("tone.wav"), 440, 8, 0.5));
  test_support::SubprocessOptions options;
  options.environment["PULSE_SERVER"] = server.address();
  test_support::SpawnedChild player;
  ASSERT_TRUE(test_support::spawnChild("paplay", {folder.file("tone.wav")}, options, player));
  desktop_test::OwnTone own(1000);
  // Both tones must be playing before the first tap starts. Otherwise a tone that has not begun
  // would look like one that was excluded.
  ASSERT_TRUE(awaitCounts([](auto counts) { return counts.second == 2; })) << "the two tones do not play";

  struct Case {
    const char* what;
    std::set<std::int32_t> excluded;
    bool refusesOneStream;  // the server refuses monitors of single streams (some PipeWire versions)
    bool hears440, hears1000;
  };
  const Case cases[] = {
      {"this process excluded", {static_cast<std::int32_t>(::getpid())}, false, true, false},
      {"the player excluded", {player.pid}, false, false, true},
      {"nothing excluded", {}, false, true, true},
      // The default sink's whole monitor instead: this process's own sound is heard too.
      {"single streams refused", {static_cast<std::int32_t>(::getpid())}, true, true, true},
  };
  for (const Case& c : cases) {
    std::mutex mutex;
    std::vector<float> heard;
    std::string error;
    StderrCapture err;
    // The last argument replaces the call that asks for a single stream's monitor, here with one
    // that refuses. The `+` turns the lambda into a function pointer, without which it has no
    // common type with `nullptr`.
    auto tap = platform::desktop::PulseSystemAudioTap::start(
        c.excluded,
        [&](std::vector<float> samples) {
          // Samples may arrive while the loop below searches `heard`, and an insert can move the
          // buffer, so both sides take the lock.
          std::lock_guard lock(mutex);
          heard.insert(heard.end(), samples.begin(), samples.end());
        },
        error,
        c.refusesOneStream ? +[](pa_stream*, std::uint32_t) { return -PA_ERR_NOTSUPPORTED; } : nullptr);
    ASSERT_NE(tap, nullptr) << error;
    // The server starts a monitor after a while; from the first sound on, one second is measured.
    std::vector<float> last;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex);
        // While all is silent `first` is the end and the difference is 0, so the loop goes on. At
        // 16000 samples a second it waits for 17600 samples after the first sound, skips 1600 (0.1
        // s) and keeps the next 16000 (1 s).
        auto first = std::find_if(heard.begin(), heard.end(), [](float x) { return std::abs(x) > 0.01f; });
        // A little after the first sound, so the measured second is all sound.
        if (heard.end() - first >= 16000 + 1600) {
          last.assign(first + 1600, first + 1600 + 16000);
          break;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    tap.reset();
    EXPECT_EQ(err.take(), c.refusesOneStream ? "System audio: the sound server cannot capture single "
                                               "applications; this program's own sound is included\n"
                                             : "")
        << c.what;
    // `last` stays empty when the deadline passes before enough sound came.
    ASSERT_EQ(last.size(), 16000u) << c.what << ": nothing heard";
    // One second holds whole cycles of both tones, 440 and 1000 of them, so neither spills into
    // the measurement of the other.
    const double at440 = desktop_test::toneAmplitude(last, 440, 16000),
                 at1000 = desktop_test::toneAmplitude(last, 1000, 16000);
    if (c.hears440) {
      EXPECT_NEAR(at440, 0.5, 0.1) << c.what;
    } else {
      EXPECT_LT(at440, 0.02) << c.what;
    }
    if (c.hears1000) {
      EXPECT_NEAR(at1000, 0.3, 0.06) << c.what;
    } else {
      EXPECT_LT(at1000, 0.02) << c.what;
    }
  }
  ::kill(player.pid, SIGTERM);
  ::waitpid(player.pid, nullptr, 0);
  // The child's pipe ends are plain descriptors that the test closes itself, after `waitpid` has
  // collected the process.
  for (int fd : {player.in, player.out, player.err}) ::close(fd);
}

}  // namespace
