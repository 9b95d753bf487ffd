/*
 * Renders text to speech in memory and answers the host with a base64 WAV. A request on the main
 * thread gets its own synthesizer and its own shared cells; the synthesizer's callback turns each
 * buffer into 16-bit samples there, and the first empty or unreadable buffer closes the request.
 * The finish step then hops to the main queue, drops the synthesizer, builds the WAV and emits the
 * event. The cells pass from the callback's thread to the main thread at that hop, so nothing may
 * write them after it.
 */
#include "CorvelMacNative/daemon/speech/apple_speech_ram_synthesizer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "CorvelMacNative/daemon/commands/host_event.h"
#include "CorvelMacNative/platform/api/runloop/main_thread.h"
#include "CorvelMacNative/platform/api/text/unicode_text.h"
#include "CorvelMacNative/shared/base64.h"

namespace speech {

namespace {

// What one request collects. The buffer callback alone writes it until it sets `finished`; after
// that only the finish step on the main thread reads it.
struct RequestCells {
  std::vector<std::uint8_t> pcm;
  // The starting value never reaches a header: collect sets the rate before it adds samples, and a
  // request without samples yields no WAV.
  std::int32_t sampleRate = 22050;
  std::atomic<bool> finished{false};
};

// Drops a whole sample once the limit is reached, so the data never ends in half a sample. Bytes
// go in low first, as WAV expects.
void appendSample(std::vector<std::uint8_t>& pcm, std::int16_t sample) {
  if (pcm.size() + 2 > kMaxWavPcmBytes) return;
  const auto bits = static_cast<std::uint16_t>(sample);
  pcm.push_back(static_cast<std::uint8_t>(bits));
  pcm.push_back(static_cast<std::uint8_t>(bits >> 8));
}

// Not-a-number is caught before lround, which has no defined result for it. 0.5 gives 16383.5 and
// rounds to 16384; 1 and above give 32767, below -1 gives -32767.
std::int16_t sampleFromFloat(float value) {
  if (std::isnan(value) || value < -1.0f) return -32767;
  return static_cast<std::int16_t>(std::lround(std::min(double(value), 1.0) * 32767.0));
}

std::int32_t bufferSampleRate(double rate) {
  const double whole = std::trunc(rate);
  // Written as a negated comparison so that not-a-number also ends up at 8000. The upper limit
  // below it comes before the cast, since casting a double too large for the integer is undefined.
  if (!(whole >= 8000)) return 8000;
  if (whole >= double(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(whole);
}

// Keeps the first channel alone, which makes the result mono, and prefers float data over 16-bit
// data. The frame count is limited to the channel's real size. The rate of the latest buffer is
// the one the WAV header gets.
void collect(RequestCells& cells, const platform::AudioBuffer& buffer) {
  cells.sampleRate = bufferSampleRate(buffer.sampleRate);
  if (!buffer.floatChannelData.empty()) {
    const std::vector<float>& channel = buffer.floatChannelData.front();
    const std::size_t frames = std::min<std::size_t>(buffer.frameLength, channel.size());
    for (std::size_t i = 0; i < frames; ++i) appendSample(cells.pcm, sampleFromFloat(channel[i]));
  } else if (!buffer.int16ChannelData.empty()) {
    const std::vector<std::int16_t>& channel = buffer.int16ChannelData.front();
    const std::size_t frames = std::min<std::size_t>(buffer.frameLength, channel.size());
    for (std::size_t i = 0; i < frames; ++i) appendSample(cells.pcm, channel[i]);
  }
}

// Low byte first: 22050 is 0x5622, so four bytes come out as 22 56 00 00.
void putLe(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putTag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

void emitDone(std::int64_t reqId, const std::string& wav) {
  commands::emitEvent({{"event", "apple_tts_done"}, {"reqId", reqId}, {"wav", wav}});
}

}  // namespace

float utteranceRate(double rate) {
  // A rate of 1 gives 0.5 and 2 gives about 0.669. A negative rate gives not-a-number, which clamp
  // would let through, hence the check before it.
  const double value = 0.5 * std::pow(rate, 0.42);
  if (std::isnan(value)) return 0.38f;
  return static_cast<float>(std::clamp(value, 0.38, 0.68));
}

std::string encodeWavBase64(std::span<const std::uint8_t> pcm, std::int32_t sampleRate) {
  if (pcm.empty()) return {};
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(pcm.size(), kMaxWavPcmBytes));
  const auto size = static_cast<std::uint32_t>(count);
  const auto rate = static_cast<std::uint32_t>(sampleRate);
  std::vector<std::uint8_t> wav;
  wav.reserve(44 + count);
  putTag(wav, "RIFF");
  // The RIFF size counts all that follows its own 8 bytes: 36 header bytes plus the samples, so 4
  // bytes of PCM give 40. The PCM limit keeps this sum within 32 bits.
  putLe(wav, size + 36, 4);
  putTag(wav, "WAVE");
  putTag(wav, "fmt ");
  putLe(wav, 16, 4);
  putLe(wav, 1, 2);  // PCM
  putLe(wav, 1, 2);  // channels
  putLe(wav, rate, 4);
  putLe(wav, rate * 2, 4);  // bytes per second
  putLe(wav, 2, 2);         // bytes per frame
  putLe(wav, 16, 2);        // bits per sample
  putTag(wav, "data");
  putLe(wav, size, 4);
  wav.insert(wav.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(count));
  return shared::base64Encode(wav);
}

AppleSpeechRamSynthesizer::AppleSpeechRamSynthesizer(platform::SpeechEngine& engine,
                                                     platform::Queue& mainQueue)
    : engine_(engine), mainQueue_(mainQueue) {}

void AppleSpeechRamSynthesizer::synthesize(std::int64_t reqId, const std::string& text, double rate) {
  CORVEL_ASSERT_MAIN_THREAD();
  std::string trimmed = platform::trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) {
    emitDone(reqId, {});
    return;
  }
  const std::uint64_t request = nextRequest_++;
  const std::shared_ptr<platform::SpeechSynthesizer> synthesizer = engine_.makeSynthesizer();
  // The map keeps the synthesizer alive after this method returns, since the callback does not
  // hold it. The finish step erases it.
  activeSynthesizers[request] = synthesizer;

  platform::SpeechUtterance utterance;
  utterance.text = std::move(trimmed);
  utterance.voice = engine_.voiceWithLanguage("vi-VN");
  if (!utterance.voice) utterance.voice = engine_.voiceWithLanguage("en-US");
  utterance.rate = utteranceRate(rate);

  auto cells = std::make_shared<RequestCells>();
  synthesizer->writeUtterance(utterance, [cells, reqId, request, owner = weak_from_this(),
                                          &mainQueue = mainQueue_](const platform::AudioBuffer& buffer) {
    // Buffers that arrive after the closing one are ignored; they would otherwise write the cells
    // while the main thread reads them, or answer twice.
    if (cells->finished) return;
    if (buffer.isPcm && buffer.frameLength > 0) {
      collect(*cells, buffer);
      return;
    }
    // The closing empty buffer, or one of a kind that cannot be read: the request ends with
    // what it has.
    cells->finished = true;
    mainQueue.async([cells, reqId, request, owner] {
      // The answer does not depend on the owner: if it is gone, only the map cleanup is skipped
      // and the host still gets its event.
      if (const auto self = owner.lock()) self->activeSynthesizers.erase(request);
      emitDone(reqId, encodeWavBase64(cells->pcm, cells->sampleRate));
    });
  });
}

}  // namespace speech
