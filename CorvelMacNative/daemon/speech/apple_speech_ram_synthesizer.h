// The system speech renderer: speaks a text with the system voice into memory, not to the
// speakers, and answers the host with the audio as a 16-bit mono WAV file in base64
// ("apple_tts_done"). Requests may overlap; each answers exactly once, with its own audio.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "CorvelMacNative/platform/api/audio/speech_synthesizer.h"
#include "CorvelMacNative/platform/api/runloop/queue.h"

namespace speech {

// Main thread only; the synthesizers' buffers arrive on their own thread and every result hops to
// `mainQueue`, which must outlive the requests.
class AppleSpeechRamSynthesizer final : public std::enable_shared_from_this<AppleSpeechRamSynthesizer> {
 public:
  AppleSpeechRamSynthesizer(platform::SpeechEngine& engine, platform::Queue& mainQueue);

  void synthesize(std::int64_t reqId, const std::string& text, double rate);

  // The synthesizer of each request still rendering, under a number of its own: the host's
  // request ids may repeat.
  std::map<std::uint64_t, std::shared_ptr<platform::SpeechSynthesizer>> activeSynthesizers;

 private:
  platform::SpeechEngine& engine_;
  platform::Queue& mainQueue_;
  std::uint64_t nextRequest_ = 1;
};

// The utterance rate for the host's rate: 0.5 x rate^0.42 kept within 0.38 to 0.68 (0.38 for a
// rate that gives no number).
float utteranceRate(double rate);

// The largest PCM byte count a WAV header's 32-bit sizes describe, in whole 16-bit samples.
inline constexpr std::uint64_t kMaxWavPcmBytes = (std::uint64_t{0xFFFFFFFF} - 36) & ~std::uint64_t{1};

// A 44-byte WAV header (PCM, 1 channel, 16 bits) and the samples, in base64; empty for no
// samples. PCM beyond kMaxWavPcmBytes is left out.
std::string encodeWavBase64(std::span<const std::uint8_t> pcm, std::int32_t sampleRate);

}  // namespace speech
