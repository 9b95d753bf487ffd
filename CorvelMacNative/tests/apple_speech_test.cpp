// System speech to WAV: the renderer's requests and answers with a scripted engine, the WAV it
// writes, the utterance rate, and a real rendering with espeak-ng that sox reads back.
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/daemon/speech/apple_speech_ram_synthesizer.h"
#include "CorvelMacNative/platform/api/audio/speech_synthesizer_espeak.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/standin/testing/speech_synthesizer_fake.h"
#include "CorvelMacNative/shared/base64.h"
#include "CorvelMacNative/tests/speech_test_support.h"
#include "CorvelMacNative/tests/stdout_capture.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace {

using platform::AudioBuffer;
using platform::pcmBuffer;

// The top byte is widened to unsigned before its shift, since a promoted int shifted by 24 could
// reach the sign bit. Bytes 22 56 00 00 (hex) give 0x5622, which is 22050.
std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::uint32_t(bytes[at + 3]) << 24;
}
std::uint16_t le16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
// Samples start right after the 44-byte header, two bytes each, so index 3 reads bytes 50 and 51.
// The cast brings back the sign: 0x8000 becomes -32768.
std::int16_t sampleAt(const std::vector<std::uint8_t>& wav, std::size_t index) {
  return static_cast<std::int16_t>(le16(wav, 44 + 2 * index));
}

// Text that is not strict base64 records a failure but does not stop the test: the result is then
// empty, so reads at fixed offsets need a size check first.
std::vector<std::uint8_t> decodeWav(const std::string& b64) {
  const auto bytes = shared::base64Decode(b64);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<std::uint8_t>{});
}

TEST(Base64, RoundTripsAndRefusesAnythingButStrictText) {
  // The lengths cover each padding case: "f" takes two "=", "fo" one, "foo" none, and "foob"
  // starts a second group. The last text needs its explicit length because it holds a zero byte,
  // which would end a C string.
  for (const std::string& text : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                                  std::string("foob"), std::string("\xff\xfe\x00\x80", 4)}) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const std::string encoded = shared::base64Encode(bytes);
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(shared::base64Decode(encoded), bytes) << encoded;
  }
  EXPECT_EQ(shared::base64Encode(std::vector<std::uint8_t>{'f', 'o', 'o', 'b', 'a'}), "Zm9vYmE=");
  // In order: missing padding, a line feed and a space inside, "=" in the middle and at the front,
  // three "=", a character outside the alphabet, and a trailing line feed. Those eight characters
  // long satisfy the length rule, so they must fail on their characters alone.
  for (const char* bad :
       {"Zm9vYmE", "Zm9v\nYmE=", "Zm9v YmE=", "Zm=vYmE=", "=m9vYmE=", "Zm9vY===", "Zm9vYm-=", "Zm9vYmE=\n"}) {
    EXPECT_FALSE(shared::base64Decode(bad)) << bad;
  }
}

TEST(WavFile, HeaderAndLength) {
  // Without PCM the result is an empty text, not the encoding of a bare 44-byte header.
  EXPECT_EQ(speech::encodeWavBase64({}, 22050), "");
  for (const auto& [rate, samples] : {std::pair{22050, std::size_t(3)}, {8000, std::size_t(1)}}) {
    const std::vector<std::uint8_t> pcm(2 * samples, 0x11);
    const std::vector<std::uint8_t> wav = decodeWav(speech::encodeWavBase64(pcm, rate));
    ASSERT_EQ(wav.size(), 44 + 2 * samples);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 3 samples make a file of 50 bytes and a size
    // of 42.
    EXPECT_EQ(le32(wav, 4), 36 + 2 * samples);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(wav, 16), 16u);
    EXPECT_EQ(le16(wav, 20), 1);
    EXPECT_EQ(le16(wav, 22), 1);
    EXPECT_EQ(le32(wav, 24), std::uint32_t(rate));
    // Bytes per second: one channel of two-byte samples, so 22050 gives 44100.
    EXPECT_EQ(le32(wav, 28), std::uint32_t(2 * rate));
    EXPECT_EQ(le16(wav, 32), 2);
    EXPECT_EQ(le16(wav, 34), 16);
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    EXPECT_EQ(le32(wav, 40), 2 * samples);
  }
  // The largest PCM the 32-bit sizes can carry, in whole samples.
  EXPECT_EQ(speech::kMaxWavPcmBytes + 36, 0xFFFFFFFFu - 1);
  // The limit works out to 4294967258 bytes. One byte more would still fit the size field but
  // would split a sample.
  EXPECT_EQ(speech::kMaxWavPcmBytes % 2, 0u);
}

TEST(UtteranceRate, FollowsTheHostsRateWithinItsBounds) {
  // Host rate 1.0 maps to 0.5, and doubling it gives only 0.6691, so the mapping is not
  // proportional. Results stay between 0.38 and 0.68; 0.52 and 2.1 probe the inputs near which
  // those bounds take hold, and zero and negative rates get the lower one.
  for (const auto& [rate, expected] : {std::pair{1.0, 0.5f},
                                       {2.0, 0.6691f},
                                       {0.5, 0.38f},
                                       {3.0, 0.68f},
                                       {-1.0, 0.38f},
                                       {0.0, 0.38f},
                                       {0.52, 0.38f},
                                       {2.1, 0.68f}}) {
    EXPECT_NEAR(speech::utteranceRate(rate), expected, 0.0005) << rate;
  }
  // The first three results are 350 times the rate (0.38 gives 133). The last two would be 0 and
  // 1750, and are held to 80 and 450.
  EXPECT_EQ(platform::EspeakSpeechEngine::wordsPerMinute(0.5f), 175);
  EXPECT_EQ(platform::EspeakSpeechEngine::wordsPerMinute(0.38f), 133);
  EXPECT_EQ(platform::EspeakSpeechEngine::wordsPerMinute(0.68f), 238);
  EXPECT_EQ(platform::EspeakSpeechEngine::wordsPerMinute(0.0f), 80);
  EXPECT_EQ(platform::EspeakSpeechEngine::wordsPerMinute(5.0f), 450);
}

// Drives the renderer with a scripted engine: synthesize() files a request, engine.deliver() hands
// buffers to it, and answers() collects the resulting events. The renderer refers to the engine
// and the queue, so it is declared after them and destroyed before them.
class SpeechRendering : public ::testing::Test {
 protected:
  ~SpeechRendering() override { out.take(); }

  // The "apple_tts_done" events so far.
  std::vector<nlohmann::json> answers() {
    // An answer may still be waiting on the queue, so that runs before the output is read. Peeking
    // leaves the output in place, so each call returns the answers since the test began, not just
    // the new ones.
    queue.runPending();
    std::vector<nlohmann::json> done;
    for (nlohmann::json& event : eventLines(out.peek())) {
      if (event.at("event") == "apple_tts_done") done.push_back(std::move(event));
    }
    return done;
  }

  StdoutCapture out;
  platform::MainQueue queue;
  platform::FakeSpeechEngine engine;
  std::shared_ptr<speech::AppleSpeechRamSynthesizer> synth =
      std::make_shared<speech::AppleSpeechRamSynthesizer>(engine, queue);
};

TEST_F(SpeechRendering, BlankTextAnswersAtOnceWithoutASynthesizer) {
  // U+3000 is the ideographic space: blankness has to be judged by Unicode white space, not by
  // ASCII alone.
  synth->synthesize(4, " \n\t\u3000\r\n ", 1.0);
  const auto done = answers();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (nlohmann::json{{"event", "apple_tts_done"}, {"reqId", 4}, {"wav", ""}}));
  // JSON equality also holds between 4 and 4.0, so the comparison above cannot tell whether the id
  // was written as an integer.
  EXPECT_TRUE(done[0]["reqId"].is_number_integer());
  EXPECT_EQ(engine.synthesizersMade(), 0u);
  EXPECT_TRUE(synth->activeSynthesizers.empty());
}

TEST_F(SpeechRendering, UtteranceTextVoiceAndRate) {
  synth->synthesize(1, "  Xin chào\n", 2.0);
  ASSERT_EQ(engine.requests().size(), 1u);
  const platform::SpeechUtterance utterance = engine.requests()[0];
  EXPECT_EQ(utterance.text, "Xin chào");
  ASSERT_TRUE(utterance.voice);
  EXPECT_EQ(utterance.voice->language, "vi-VN");
  EXPECT_NEAR(utterance.rate, 0.669, 0.001);
  EXPECT_EQ(synth->activeSynthesizers.size(), 1u);

  // Without a Vietnamese voice the renderer falls back to "en-US"; with no voices at all the
  // utterance is still requested, but carries none.
  platform::FakeSpeechEngine english({"en-US"});
  platform::FakeSpeechEngine none(std::set<std::string>{});
  for (const auto& [other, expected] :
       {std::pair<platform::FakeSpeechEngine*, std::optional<std::string>>{&english, "en-US"},
        {&none, std::nullopt}}) {
    auto renderer = std::make_shared<speech::AppleSpeechRamSynthesizer>(*other, queue);
    renderer->synthesize(1, "x", 1.0);
    const auto voice = other->requests().at(0).voice;
    EXPECT_EQ(voice ? std::optional(voice->language) : std::nullopt, expected);
  }
}

TEST_F(SpeechRendering, FloatAndShortSamplesBecomeTheWav) {
  synth->synthesize(7, "a", 1.0);
  // The empty buffer marks the end of the audio. The two before it hold six and two samples, which
  // are joined in order although their formats differ.
  engine.deliver(0, {pcmBuffer(22050.0, std::vector<float>{1.5f, -1.5f, 0.5f, std::nanf(""), -1.0f, -0.5f}),
                     pcmBuffer(22050.0, std::vector<std::int16_t>{123, -32768}),
                     pcmBuffer(22050.0, std::vector<std::int16_t>{})});
  const auto done = answers();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["reqId"], 7);
  const std::vector<std::uint8_t> wav = decodeWav(done[0]["wav"]);
  ASSERT_EQ(wav.size(), 44u + 2 * 8);
  // Floats are limited to -1..1, scaled by 32767 and rounded: 0.5 gives 16383.5, hence 16384. NaN
  // comes out as the lower limit, -32767. The 16-bit samples pass through unchanged, so -32768 can
  // appear only from them.
  const std::vector<std::int16_t> expected = {32767, -32767, 16384, -32767, -32767, -16384, 123, -32768};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(sampleAt(wav, i), expected[i]) << i;
  EXPECT_EQ(le32(wav, 24), 22050u);
  EXPECT_EQ(le32(wav, 28), 44100u);
  EXPECT_TRUE(synth->activeSynthesizers.empty());
}

TEST_F(SpeechRendering, ALowRateIsRecordedAs8000) {
  synth->synthesize(1, "a", 1.0);
  engine.deliver(0, {pcmBuffer(4000.0, std::vector<std::int16_t>{1, 2}),
                     pcmBuffer(4000.0, std::vector<std::int16_t>{})});
  const std::vector<std::uint8_t> wav = decodeWav(answers().at(0)["wav"]);
  // Both samples are still there (44 + 2 * 2 bytes): only the rate in the header is raised, and
  // the audio is not resampled.
  ASSERT_EQ(wav.size(), 48u);
  EXPECT_EQ(le32(wav, 24), 8000u);
  EXPECT_EQ(le32(wav, 28), 16000u);
}

TEST_F(SpeechRendering, AForeignBufferEndsTheRequestWithWhatCameBefore) {
  synth->synthesize(3, "a", 1.0);
  AudioBuffer int32Samples;  // PCM of a kind neither float nor 16-bit: skipped
  int32Samples.sampleRate = 22050;
  int32Samples.frameLength = 4;
  // The 32-bit buffer is passed over, but the foreign one ends the request just as an empty buffer
  // would. Sample 7 and the usual empty buffer therefore arrive after the answer is settled, and
  // must neither add audio nor cause a second answer.
  engine.deliver(
      0, {pcmBuffer(22050.0, std::vector<std::int16_t>{5, 6}), int32Samples,
          platform::FakeSpeechEngine::foreignBuffer(), pcmBuffer(22050.0, std::vector<std::int16_t>{7}),
          pcmBuffer(22050.0, std::vector<std::int16_t>{})});
  const auto done = answers();
  ASSERT_EQ(done.size(), 1u) << "buffers after the end are ignored";
  const std::vector<std::uint8_t> wav = decodeWav(done[0]["wav"]);
  ASSERT_EQ(wav.size(), 48u);
  EXPECT_EQ(sampleAt(wav, 0), 5);
  EXPECT_EQ(sampleAt(wav, 1), 6);
}

TEST_F(SpeechRendering, NoAudioAnswersWithAnEmptyWav) {
  synth->synthesize(3, "a", 1.0);
  // The end arrives before any sample, and the host still needs an answer to close its request.
  engine.deliver(0, {pcmBuffer(22050.0, std::vector<std::int16_t>{})});
  EXPECT_EQ(answers().at(0)["wav"], "");
}

TEST_F(SpeechRendering, OverlappingAndRepeatedRequestsEachAnswerWithTheirOwnAudio) {
  synth->synthesize(1, "one", 1.0);
  synth->synthesize(2, "two", 1.0);
  synth->synthesize(1, "one again", 1.0);
  EXPECT_EQ(synth->activeSynthesizers.size(), 3u);
  // The first argument is the request's position, not its reqId: 2 is the second use of id 1. Each
  // request gets a sample of its own value, so a mix-up between the two requests sharing an id
  // would show.
  engine.deliver(
      2, {pcmBuffer(22050.0, std::vector<std::int16_t>{3}), pcmBuffer(22050.0, std::vector<std::int16_t>{})});
  engine.deliver(
      1, {pcmBuffer(22050.0, std::vector<std::int16_t>{2}), pcmBuffer(22050.0, std::vector<std::int16_t>{})});
  EXPECT_EQ(answers().size(), 2u);
  EXPECT_EQ(synth->activeSynthesizers.size(), 1u);
  engine.deliver(
      0, {pcmBuffer(22050.0, std::vector<std::int16_t>{1}), pcmBuffer(22050.0, std::vector<std::int16_t>{})});
  const auto done = answers();
  ASSERT_EQ(done.size(), 3u);
  std::vector<std::pair<int, int>> seen;
  for (const auto& event : done)
    seen.emplace_back(event["reqId"].get<int>(), sampleAt(decodeWav(event["wav"]), 0));
  // Answers follow the order in which audio finished (positions 2, 1, 0), not the order of the
  // requests.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 3}, {2, 2}, {1, 1}}));
  EXPECT_TRUE(synth->activeSynthesizers.empty());
}

TEST_F(SpeechRendering, AnswersEvenWhenTheRendererIsGone) {
  synth->synthesize(9, "a", 1.0);
  // Drops the test's reference while the request still waits for audio. Whatever handles the
  // buffers must not rely on the caller keeping the renderer alive.
  synth.reset();
  engine.deliver(
      0, {pcmBuffer(22050.0, std::vector<std::int16_t>{1}), pcmBuffer(22050.0, std::vector<std::int16_t>{})});
  const auto done = answers();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["reqId"], 9);
  EXPECT_EQ(decodeWav(done[0]["wav"]).size(), 46u);
}

// What a command prints on standard output, or with `errors` on standard error.
std::string run(const std::string& program, const std::vector<std::string>& arguments, bool errors = false) {
  const test_support::SubprocessResult result = test_support::runSubprocess(program, arguments);
  EXPECT_EQ(result.status, 0) << program;
  return errors ? result.err : result.out;
}

TEST(EspeakSpeech, AVietnameseSentenceBecomesAWavThatSoxReads) {
  StdoutCapture out;
  platform::MainQueue queue;
  platform::EspeakSpeechEngine& engine = platform::EspeakSpeechEngine::instance();
  ASSERT_TRUE(engine.voiceWithLanguage("vi-VN"));
  EXPECT_EQ(engine.voiceWithLanguage("vi-VN")->identifier, "vi");
  EXPECT_EQ(engine.voiceWithLanguage("en-US")->identifier, "en-us");
  EXPECT_FALSE(engine.voiceWithLanguage("xx-YY"));

  auto synth = std::make_shared<speech::AppleSpeechRamSynthesizer>(engine, queue);
  synth->synthesize(11, "Xin chào, hôm nay trời đẹp quá.", 1.0);
  std::vector<nlohmann::json> done;
  // The engine renders in real time and the answer comes through the queue, so the queue has to be
  // run while waiting. The limit is 3000 turns of 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && done.empty(); ++i) {
    queue.runFor(std::chrono::milliseconds(10));
    done = eventLines(out.peek());
  }
  // Taken before the fatal checks below, whose early return would skip it.
  out.take();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["reqId"], 11);
  const std::vector<std::uint8_t> wav = decodeWav(done[0]["wav"]);
  // 22050 bytes are 11025 two-byte samples, half a second at 22050 Hz.
  ASSERT_GT(wav.size(), 44u + 22050u) << "at least half a second of speech";
  EXPECT_EQ(le32(wav, 24), 22050u);
  const std::size_t samples = (wav.size() - 44) / 2;

  test_support::TempFolder folder;
  const std::string path = folder.file("speech.wav");
  // The temporary stream closes at the end of this statement, so the file is complete before soxi
  // opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
  EXPECT_EQ(run("soxi", {"-r", path}), "22050\n");
  EXPECT_EQ(run("soxi", {"-s", path}), std::to_string(samples) + "\n");
  // sox prints its statistics on standard error, hence the flag.
  const std::string stat = run("sox", {path, "-n", "stat"}, /*errors=*/true);
  const std::size_t peakAt = stat.find("Maximum amplitude:");
  ASSERT_NE(peakAt, std::string::npos) << stat;
  // 18 is the length of "Maximum amplitude:"; stod skips the blanks that follow it.
  EXPECT_GT(std::stod(stat.substr(peakAt + 18)), 0.05) << "not silent";

  const auto rendered = engine.rendered();
  ASSERT_FALSE(rendered.empty());
  EXPECT_EQ(rendered.back().voice, "vi");
  // Host rate 1.0 becomes utterance rate 0.5, and that becomes 175 words per minute.
  EXPECT_EQ(rendered.back().wordsPerMinute, 175);
  EXPECT_EQ(rendered.back().text, "Xin chào, hôm nay trời đẹp quá.");
}

}  // namespace
