// Speech synthesis into memory, as the system speech renderer uses it: an utterance (text, voice,
// rate) is rendered and handed over buffer by buffer on the synthesizer's own thread, closed by a
// PCM buffer without frames.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct SpeechVoice {
  std::string language;    // as asked for, "vi-VN"
  std::string identifier;  // the engine's own name for it
};

struct SpeechUtterance {
  std::string text;
  std::optional<SpeechVoice> voice;  // none: the engine's default voice
  float rate = 0.5f;                 // 0 slowest, 0.5 normal, 1 fastest
};

// One buffer of rendered audio. A PCM buffer carries its frames in one vector per channel, as
// 32-bit floats or as signed 16-bit samples (or in neither when its samples are of another kind);
// a buffer that is not PCM carries nothing readable.
struct AudioBuffer {
  bool isPcm = true;
  double sampleRate = 0;
  std::uint32_t frameLength = 0;
  std::vector<std::vector<float>> floatChannelData;
  std::vector<std::vector<std::int16_t>> int16ChannelData;
};

// One channel of samples at `sampleRate`; an empty vector gives the closing buffer.
AudioBuffer pcmBuffer(double sampleRate, std::vector<std::int16_t> samples);
AudioBuffer pcmBuffer(double sampleRate, std::vector<float> samples);

class SpeechSynthesizer {
 public:
  using BufferCallback = std::function<void(const AudioBuffer&)>;
  virtual ~SpeechSynthesizer() = default;

  // Renders the utterance and calls `callback` with each buffer on the synthesizer's own thread,
  // then once with a PCM buffer of no frames. Requests queue; each runs to its end.
  virtual void writeUtterance(const SpeechUtterance& utterance, BufferCallback callback) = 0;
};

// The system's speech: its voices and its synthesizers, reached through one accessor so that tests
// can hand in their own.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  // The process's speech engine.
  static SpeechEngine& shared();

  // The voice for a language code such as "vi-VN" or "en-US", or nothing when there is none.
  virtual std::optional<SpeechVoice> voiceWithLanguage(const std::string& language) = 0;
  virtual std::shared_ptr<SpeechSynthesizer> makeSynthesizer() = 0;
};

}  // namespace platform
