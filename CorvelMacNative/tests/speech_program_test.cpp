// The daemon's speech as the host sees it: a clip of tens of MiB on one command line starts and,
// once stopped, is done; a text comes back spoken into a WAV file that sox reads.
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/shared/base64.h"
#include "CorvelMacNative/tests/speech_test_support.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace {

const std::string kProgram = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";

TEST(SpeechProgram, PlaysAHugeClipAndSpeaksAText) {
  // About 3 minutes of 48 kHz mono silence: 20 MiB of samples, 27 MiB of base64.
  const std::string clip =
      speech::encodeWavBase64(std::vector<std::uint8_t>(std::size_t(20) << 20, 0), 48000);
  ASSERT_GT(clip.size(), std::size_t(26) << 20);
  const std::string input = "{\"cmd\":\"play_tts_clip\",\"clipId\":42,\"lane\":\"dialogue\",\"b64\":\"" +
                            clip +
                            "\"}\n"
                            "{\"cmd\":\"stop_tts\"}\n"
                            "{\"cmd\":\"synth_apple_tts\",\"reqId\":5,\"text\":\"Chào bạn, hẹn gặp lại.\"}\n";
  test_support::SubprocessOptions options;
  options.environment = {{"CORVEL_PLATFORM_SCENE", ""}};
  options.input = input;
  // The answer comes after the commands have run; the end of input would end the daemon first.
  options.keepInputOpen = true;
  options.closeInputWhen = [](const std::string& out) {
    return out.find("apple_tts_done") != std::string::npos;
  };
  options.timeLimit = std::chrono::minutes(2);
  const test_support::SubprocessResult result =
      test_support::runSubprocess(kProgram, {"--daemon", "--studio-url", "http://127.0.0.1:9/"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::vector<nlohmann::json> events = eventLines(result.out);
  ASSERT_EQ(events.size(), 3u) << result.out.substr(0, 500);
  EXPECT_EQ(events[0], (nlohmann::json{{"event", "tts_clip_started"}, {"clipId", 42}}));
  EXPECT_EQ(events[1], (nlohmann::json{{"event", "tts_clip_done"}, {"clipId", 42}}));
  EXPECT_EQ(events[2]["event"], "apple_tts_done");
  EXPECT_EQ(events[2]["reqId"], 5);

  const auto wav = shared::base64Decode(events[2]["wav"].get<std::string>());
  ASSERT_TRUE(wav);
  ASSERT_GT(wav->size(), 44u);
  test_support::TempFolder folder;
  const std::string path = folder.file("answer.wav");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav->data()), std::streamsize(wav->size()));
  const test_support::SubprocessResult soxi = test_support::runSubprocess("soxi", {"-s", path});
  EXPECT_EQ(soxi.status, 0);
  EXPECT_EQ(soxi.out, std::to_string((wav->size() - 44) / 2) + "\n");
}

}  // namespace
