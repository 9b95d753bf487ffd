// The system-audio tap: the float to 16-bit conversion, the stream it asks for, and the program as
// the host runs it (what it writes of which application, how it starts, fails and ends).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "CorvelMacNative/capture/system_audio_tap.h"
#include "CorvelMacNative/platform/api/windows/window_server.h"
#include "CorvelMacNative/platform/standin/scene_screen_capture.h"
#include "CorvelMacNative/platform/standin/scene_window_server.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace {

// Checks the tap at three levels: the sample conversion called directly, startSystemAudioTap run
// in this process against a scene built in memory, and the built program run as a child with
// --audio-loopback. The child tests share one path: scene() writes a JSON file and puts its path
// in the environment, the program starts with those options, and the test compares the raw samples
// on standard output, the text on standard error or the way the process ended. scene() therefore
// has to come before the child is started.
const std::string kProgram = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";

// A sample is clamped to -1..1, multiplied by 32767 and cut toward zero: 0.5 gives 16383.5 and so
// 16383, 0.99999 gives 32766.67 and so 32766. The range is symmetric, so -1 gives -32767, not
// -32768; NaN comes out as 32767, like positive infinity.
TEST(ConvertFloatToInt16, KnownValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float source[] = {0.5f, -0.5f, 1.5f, -1.5f, std::nanf(""), inf,
                          -inf, -1.0f, 1.0f, 0.0f,  0.99999f,      -0.00001f};
  const std::int16_t expected[] = {16383,  -16383, 32767, -32767, 32767, 32767,
                                   -32767, -32767, 32767, 0,      32766, 0};
  std::int16_t out[std::size(source)] = {};
  capture::convertFloatToInt16(out, std::size(source), source);
  for (std::size_t i = 0; i < std::size(source); ++i) EXPECT_EQ(out[i], expected[i]) << "sample " << i;
}

// The stream of the first display without the product's applications, audio only, at 16 kHz mono,
// this process's audio left out, the smallest video; its output on "scaudio".
TEST(SystemAudioTap, AsksForAnAudioStreamOfTheFirstDisplayWithoutTheProductsApplications) {
  auto desktop = std::make_shared<platform::SceneDesktop>();
  desktop->displays = {{4, "Second", {0, 0, 640, 480}, {0, 0, 640, 480}, 1},
                       {5, "Third", {640, 0, 640, 480}, {640, 0, 640, 480}, 1}};
  desktop->displayStreams.resize(2);
  // Three of the four are left out, each for another reason: this process by its id, 502 by a
  // bundle id with a product name in mixed case, 503 by its own name while its bundle id is empty.
  desktop->applications = {{501, "Game", "com.example.game"},
                           {static_cast<std::int32_t>(::getpid()), "Host", "org.example.host"},
                           {502, "Helper", "app.TessaVane.helper"},
                           {503, "CorvelMacNative", ""}};
  platform::ScreenCaptureBehaviour behaviour;
  // With a start that never completes, the request can be examined before any outcome arrives.
  behaviour.start = platform::ScreenCaptureBehaviour::Start::never;
  platform::SceneScreenCapture screenCapture(desktop, true, {14, 0, 0}, platform::realClock(), behaviour);
  platform::SceneWindowServer windows(desktop);
  const capture::CaptureServices services{
      screenCapture, windows, platform::realClock(), static_cast<std::int32_t>(::getpid()), {14, 0, 0}};

  auto done = std::make_shared<platform::Semaphore>();
  auto tapper = std::make_shared<capture::SystemAudioTapper>();
  capture::startSystemAudioTap(
      std::make_shared<platform::ShareableContent>(screenCapture.content(false, false)), std::nullopt, done,
      tapper, services);
  // No outcome has been reported, so the semaphore is still unsignalled, while the tapper already
  // holds the stream.
  EXPECT_FALSE(done->tryWait());
  {
    std::lock_guard lock(tapper->lock);
    EXPECT_NE(tapper->stream, nullptr);
  }
  const std::vector<platform::StreamRecord> streams = screenCapture.streams();
  ASSERT_EQ(streams.size(), 1u);
  const platform::StreamRecord& stream = streams[0];
  EXPECT_EQ(stream.filter.kind, platform::ContentFilter::Kind::display);
  EXPECT_EQ(stream.filter.displayId, 4u);
  std::vector<std::int32_t> excluded;
  for (const auto& app : stream.filter.excludedApplications) excluded.push_back(app.processId);
  // The exclusions keep the order of the application list, which this comparison depends on.
  EXPECT_EQ(excluded, (std::vector<std::int32_t>{static_cast<std::int32_t>(::getpid()), 502, 503}));
  EXPECT_TRUE(stream.filter.exceptingWindows.empty());
  const platform::StreamConfiguration& c = stream.configuration;
  EXPECT_TRUE(c.capturesAudio);
  EXPECT_TRUE(c.excludesCurrentProcessAudio);
  EXPECT_EQ(c.sampleRate, 16000);
  EXPECT_EQ(c.channelCount, 1);
  // A picture of 2 by 2 at an interval of 1/2 second (value over timescale) means at most two tiny
  // frames a second beside the audio.
  EXPECT_EQ(c.width, 2);
  EXPECT_EQ(c.height, 2);
  EXPECT_EQ(c.minimumFrameIntervalValue, 1);
  EXPECT_EQ(c.minimumFrameIntervalTimescale, 2);
  EXPECT_EQ(stream.outputs, std::vector<platform::StreamOutputType>{platform::StreamOutputType::audio});
  EXPECT_EQ(stream.outputQueueLabels, std::vector<std::string>{"scaudio"});
}

// Low byte first, whatever the machine's own byte order: -16383 is 0xC001 and becomes 01 C0. The
// masks keep the two's complement bits of negative values, and the same function can write the
// unsigned fields of a WAV header.
std::string le16(std::initializer_list<int> samples) {
  std::string bytes;
  for (int s : samples) {
    bytes += static_cast<char>(s & 0xff);
    bytes += static_cast<char>((s >> 8) & 0xff);
  }
  return bytes;
}

class AudioLoopbackProgram : public ::testing::Test {
 protected:
  // A scene of the given sections (JSON members without the braces) for the next run.
  void scene(const std::string& members) {
    const std::string path = folder_.file("scene.json");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a child can open it. A later call in the same test overwrites the file.
    std::ofstream(path) << "{" << members << "}";
    options_.environment = {{"CORVEL_PLATFORM_SCENE", path}};
  }

  test_support::TempFolder folder_;
  test_support::SubprocessOptions options_;
};

// Every application of the product plays a loud tone; only the other application's samples come
// out, exactly, and silence after them.
TEST_F(AudioLoopbackProgram, WritesOnlyTheOtherApplicationsSamples) {
  // The excluded entries cover a match inside a longer name, other letter case and a match by
  // bundle id. JSON has no literals for NaN and the infinities, so they are given as strings.
  // Buffers of 12 bytes hold three 4-byte floats, so the twelve samples fill four buffers without
  // a split.
  scene(R"("applications": [
      {"pid": "self", "name": "Host", "audio": {"tone": {"hz": 440}}},
      {"pid": 601, "name": "My CorvelMacNative copy", "audio": {"tone": {"hz": 500}}},
      {"pid": 602, "name": "TESSAVANE Studio", "audio": {"tone": {"hz": 600}}},
      {"pid": 603, "name": "Voices", "bundleId": "com.Tessavane.voices", "audio": {"tone": {"hz": 700}}},
      {"pid": 700, "name": "Game", "audio": {"samples": [0.5, -0.5, 1.5, -1.5, "NaN", "Infinity", "-Infinity",
                                                          -1, 1, 0.25, 0.99999, -0.00001]}}],
      "screenCapture": {"audioBufferBytes": 12})");
  test_support::ChildProcess child(kProgram, {"--audio-loopback"}, options_);
  // Twelve converted samples, then four zeros of silence; 0.25 gives 8191.75 and so 8191.
  const std::string expected =
      le16({16383, -16383, 32767, -32767, 32767, 32767, -32767, -32767, 32767, 8191, 32766, 0, 0, 0, 0, 0});
  // Comparing inside EXPECT_TRUE keeps the raw bytes out of the failure message.
  EXPECT_TRUE(child.read(expected.size()) == expected);
}

// A mono 16-bit WAV plays as its samples over 32768.
TEST_F(AudioLoopbackProgram, PlaysAnApplicationsWavFile) {
  const std::string pcm = le16({16384, -32768, 100, 32767, -1});
  // Header fields of 32 bits are written as two 16-bit halves, low half first: the RIFF size 46 is
  // {46, 0}. The format part says PCM, one channel, 16000 Hz, 32000 bytes a second, 2 bytes a
  // frame, 16 bits; the data length 10 is five samples.
  std::string wav = "RIFF" + le16({36 + 10, 0}) + "WAVEfmt " +
                    le16({16, 0, 1, 1, 16000, 0, 32000, 0, 2, 16}) + "data" + le16({10, 0}) + pcm;
  const std::string path = folder_.file("game.wav");
  std::ofstream(path, std::ios::binary) << wav;
  scene(R"("applications": [{"pid": 700, "name": "Game", "audio": {"wav": ")" + path + R"("}}])");
  test_support::ChildProcess child(kProgram, {"--audio-loopback"}, options_);
  // Dividing by 32768 and multiplying by 32767 with the fraction cut moves each of the five values
  // one step toward zero: 100 becomes 99.997 and then 99, and -1 becomes 0. The last zero is
  // silence after the file's end.
  const std::string expected = le16({16383, -32767, 99, 32766, 0, 0});
  EXPECT_TRUE(child.read(expected.size()) == expected);
}

// Buffers of 10 bytes: two whole samples each, the two bytes left over dropped, so the next
// buffer's first "sample" is made of two halves (here a tiny number that converts to 0).
TEST_F(AudioLoopbackProgram, DropsTheBytesOfAPartialSample) {
  scene(R"("applications": [{"pid": 700, "name": "Game", "audio": {"samples":
                [0.5, -0.5, 0.5, 0.5, 0.5, 0.5, -0.5, 0.5, 0.5, 0.5]}}],
           "screenCapture": {"audioBufferBytes": 10})");
  test_support::ChildProcess child(kProgram, {"--audio-loopback"}, options_);
  // Bytes 0-7: 0.5, -0.5; 10-17: halves of 0.5 | 0.5 twice; 20-27: 0.5, -0.5; 30-37: halves again.
  const std::string expected = le16({16383, -16383, 0, 0, 16383, -16383, 0, 0});
  EXPECT_TRUE(child.read(expected.size()) == expected);
}

TEST_F(AudioLoopbackProgram, AFailedStartEndsWithZeroAfterItsLine) {
  struct Case {
    const char* scene;
    const char* err;
  };
  // The cases follow the steps of a start: fetching the content, choosing the display, adding the
  // output, starting the stream. Absent content and an empty display list end in the same line.
  const Case cases[] = {
      {R"("screenCapture": {"content": "error"})",
       "ScreenCaptureKit: The operation could not be completed\n"},
      {R"("permissions": {"screenRecording": false})",
       "ScreenCaptureKit: The user declined TCCs for application, window, display capture\n"},
      {R"("screenCapture": {"content": "noContent"})", "ScreenCaptureKit: No display\n"},
      {R"("displays": [])", "ScreenCaptureKit: No display\n"},
      {R"("screenCapture": {"addOutputError": "Output busy"})",
       "SCStream addStreamOutput error: Output busy\n"},
      {R"("screenCapture": {"start": "error"})", "SCStream startCapture error: Failed to start the stream\n"},
  };
  for (const Case& c : cases) {
    scene(c.scene);
    const test_support::SubprocessResult result =
        test_support::runSubprocess(kProgram, {"--audio-loopback"}, options_);
    EXPECT_EQ(result.status, 0) << c.scene;
    // Standard output carries samples, so an error text must not reach it.
    EXPECT_EQ(result.out, "") << c.scene;
    EXPECT_EQ(result.err, c.err) << c.scene;
  }
}

TEST_F(AudioLoopbackProgram, AStreamStoppedByTheSystemEndsWithOneAfterItsLine) {
  scene(R"("displays": [{"frame": {"x": 0, "y": 0, "width": 800, "height": 600},
                         "stream": {"stopAt": {"frame": 2, "error": "The display was disconnected"}}}])");
  const test_support::SubprocessResult result =
      test_support::runSubprocess(kProgram, {"--audio-loopback"}, options_);
  // Status 1 sets a stream stopped while running apart from a start that failed, which ends with
  // 0.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "SCStream stopped: The display was disconnected\n");
}

TEST_F(AudioLoopbackProgram, AClosedReaderEndsItByTheBrokenPipeSignal) {
  scene(R"("applications": [{"pid": 700, "name": "Game", "audio": {"tone": {"hz": 440}}}])");
  test_support::SpawnedChild child;
  ASSERT_TRUE(test_support::spawnChild(kProgram, {"--audio-loopback"}, options_, child));
  char some[64];
  // Waiting for the first bytes shows that the program is already writing before its reader goes
  // away.
  ASSERT_GT(::read(child.out, some, sizeof some), 0);
  ::close(child.out);  // standard input stays open
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  // WTERMSIG has a meaning only if a signal ended the child. The open standard input rules out end
  // of input as the cause.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  ::close(child.in);
  ::close(child.err);
}

}  // namespace
