// The audio input stream as the host runs it: the device's bytes unchanged on standard output,
// how it ends, and its set-up failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace {

const std::string kProgram = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";

// Writes the low `size` bytes, least significant first, and drops the rest: 48000 in four bytes is
// 80 BB 00 00 (hex).
void putLe(std::string& out, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) out += static_cast<char>(value >> (8 * i));
}

// 0.1 s of 48 kHz stereo 16-bit samples that differ from each other, and the WAV file holding them.
std::string samples() {
  std::string pcm;
  // 4800 frames of two channels make 9600 samples, or 19200 bytes. The multiplier is odd, so no
  // value repeats within 65536 steps, and a lost, doubled or swapped sample changes the result.
  for (std::uint32_t i = 0; i < 4800 * 2; ++i) putLe(pcm, (i * 7919u) & 0xFFFF, 2);
  return pcm;
}

std::string wavFile(const std::string& pcm) {
  std::string wav = "RIFF";
  putLe(wav, 36 + static_cast<std::uint32_t>(pcm.size()), 4);
  wav += "WAVEfmt ";
  putLe(wav, 16, 4);
  putLe(wav, 1, 2);
  putLe(wav, 2, 2);
  putLe(wav, 48000, 4);
  // A stereo frame takes 4 bytes, so a second takes 192000; the next field is that frame size.
  putLe(wav, 48000 * 4, 4);
  putLe(wav, 4, 2);
  putLe(wav, 16, 2);
  wav += "data";
  putLe(wav, static_cast<std::uint32_t>(pcm.size()), 4);
  return wav + pcm;
}

class AudioCaptureStreamProgram : public ::testing::Test {
 protected:
  // Both files are closed at the end of their statements, before a test starts the program, which
  // finds the scene through its environment. The scene offers two working devices and two that
  // refuse at different set-up stages.
  AudioCaptureStreamProgram() {
    const std::string wav = folder_.file("sound.wav");
    std::ofstream(wav, std::ios::binary) << wavFile(samples());
    const std::string scene = folder_.file("scene.json");
    std::ofstream(scene) << R"({"audioInputs": [
        {"id": "wav", "name": "Sound", "wav": ")" +
                                wav + R"("},
        {"id": "tone", "name": "Tone", "tone": {"hz": 440}},
        {"id": "refused", "name": "Micrô", "inputRefused": true},
        {"id": "busy", "name": "Busy", "outputRefused": true}]})";
    options_.environment = {{"CORVEL_PLATFORM_SCENE", scene}};
  }
  test_support::TempFolder folder_;
  test_support::SubprocessOptions options_;
};

TEST_F(AudioCaptureStreamProgram, WritesTheDevicesSamplesUntilQ) {
  test_support::ChildProcess child(kProgram, {"--capture-audio-stream", "wav"}, options_);
  // Neither line is exactly "Q", so the stream must carry on and deliver the whole file.
  ASSERT_TRUE(child.send("q\nQ more\n"));
  const std::string pcm = samples();
  // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of binary bytes.
  EXPECT_TRUE(child.read(pcm.size()) == pcm);
  ASSERT_TRUE(child.send("Q\n"));
  const test_support::SubprocessResult result = child.finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

// A host with Windows line endings stops the stream with "Q\r\n" while its input stays open.
TEST_F(AudioCaptureStreamProgram, QEndedByACarriageReturnStopsTheStream) {
  options_.input = "Q\r\n";
  // With the input held open, its end cannot stop the program, so only the command can. If the
  // carriage return were taken as part of the command, the time limit would turn the hang into a
  // failure.
  options_.keepInputOpen = true;
  options_.timeLimit = std::chrono::seconds(20);
  const test_support::SubprocessResult result =
      test_support::runSubprocess(kProgram, {"--capture-audio-stream", "tone"}, options_);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
}

TEST_F(AudioCaptureStreamProgram, EndsWithZeroAtTheEndOfInputAndWhenTheReaderLeaves) {
  const test_support::SubprocessResult ended =
      test_support::runSubprocess(kProgram, {"--capture-audio-stream", "tone"}, options_);
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.err, "");

  test_support::SpawnedChild child;
  ASSERT_TRUE(test_support::spawnChild(kProgram, {"--capture-audio-stream", "tone"}, options_, child));
  char some[64];
  // Waiting for the first bytes proves that the stream is running before its reader goes away.
  // After the close, the program's next write has nowhere to go, and that alone must end it.
  ASSERT_GT(::read(child.out, some, sizeof some), 0);
  ::close(child.out);  // standard input stays open
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  // Tells a normal exit from death by a signal such as SIGPIPE, which a write to a closed pipe
  // raises by default.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(child.in);
  ::close(child.err);
}

TEST_F(AudioCaptureStreamProgram, SetUpFailuresEndWithTheirLine) {
  struct Case {
    const char* id;
    const char* err;
  };
  // A device that is not found is reported by the id asked for, even an empty one; a refusal is
  // reported by the device's name, so "refused" appears as "Micrô".
  const Case cases[] = {
      {"", "Capture audio device not found: \n"},
      {"nope", "Capture audio device not found: nope\n"},
      {"refused", "Cannot attach AVCaptureDeviceInput (audio) for Micrô\n"},
      {"busy", "Cannot attach AVCaptureAudioDataOutput for Busy\n"},
  };
  for (const Case& c : cases) {
    const test_support::SubprocessResult result =
        test_support::runSubprocess(kProgram, {"--capture-audio-stream", c.id}, options_);
    EXPECT_EQ(result.status, 2) << c.id;
    EXPECT_EQ(result.out, "") << c.id;
    EXPECT_EQ(result.err, c.err) << c.id;
  }
}

}  // namespace
