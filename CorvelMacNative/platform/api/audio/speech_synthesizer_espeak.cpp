/*
 * Renders text to 16-bit sample buffers through espeak-ng, whose library calls all run on one
 * serial thread. A synthesizer queues its utterance there; render() starts the library if needed,
 * selects voice and rate, and synthesizes, while the library hands samples to onSamples(), which
 * forwards them to the caller's callback. An empty buffer then closes the request. Voice lookups
 * go through the same thread once per voice and are answered from a mutex-guarded cache
 * afterwards.
 */
#include "CorvelMacNative/platform/api/audio/speech_synthesizer_espeak.h"

#include <espeak-ng/speak_lib.h>

#include <cmath>

namespace platform {

namespace {

constexpr int kBufferMilliseconds = 100;
constexpr char kDefaultVoice[] = "en";

struct VoiceName {
  const char* language;
  const char* voice;
};
constexpr VoiceName kVoices[] = {{"vi-VN", "vi"}, {"en-US", "en-us"}};

// The request being rendered; only the speech thread reads or writes it.
struct Rendering {
  const SpeechSynthesizer::BufferCallback* callback = nullptr;
  double sampleRate = 0;
};

// The library passes back the pointer given to espeak_Synth() in the events' user_data. Calls
// without samples are dropped here, because a forwarded empty buffer would read as the end of the
// utterance.
int onSamples(short* samples, int count, espeak_EVENT* events) {
  auto* rendering = events ? static_cast<Rendering*>(events->user_data) : nullptr;
  if (rendering && samples && count > 0) {
    (*rendering->callback)(
        pcmBuffer(rendering->sampleRate, std::vector<std::int16_t>(samples, samples + count)));
  }
  return 0;  // go on
}

}  // namespace

class EspeakSpeechEngine::Synthesizer final : public SpeechSynthesizer {
 public:
  explicit Synthesizer(EspeakSpeechEngine& engine) : engine_(engine) {}
  void writeUtterance(const SpeechUtterance& utterance, BufferCallback callback) override {
    // The task holds its own copy of the utterance and refers to the engine, not to this
    // synthesizer, so the synthesizer may be destroyed while its request still waits.
    engine_.thread_.async([&engine = engine_, utterance, callback = std::move(callback)] {
      engine.render(utterance, callback);
    });
  }

 private:
  EspeakSpeechEngine& engine_;
};

EspeakSpeechEngine& EspeakSpeechEngine::instance() {
  static EspeakSpeechEngine engine;
  return engine;
}

EspeakSpeechEngine::EspeakSpeechEngine() = default;

EspeakSpeechEngine::~EspeakSpeechEngine() {
  // Shutting down on the speech thread keeps the library call on the thread that made the others;
  // a library that never started is not terminated.
  thread_.sync([this] {
    if (sampleRate_ > 0) espeak_Terminate();
  });
}

void EspeakSpeechEngine::startEngine() {
  if (started_) return;
  // Set before the attempt, so a failed start is not retried: sampleRate_ stays 0, and later
  // requests get just the closing buffer.
  started_ = true;
  // Without the "don't exit" option the library ends the process when its data is missing.
  const int rate =
      espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, kBufferMilliseconds, nullptr, espeakINITIALIZE_DONT_EXIT);
  if (rate <= 0) return;
  sampleRate_ = rate;
  espeak_SetSynthCallback(&onSamples);
}

std::optional<SpeechVoice> EspeakSpeechEngine::voiceWithLanguage(const std::string& language) {
  for (const VoiceName& entry : kVoices) {
    if (language != entry.language) continue;
    std::optional<bool> available;
    {
      std::lock_guard lock(voicesMutex_);
      if (const auto known = voiceAvailable_.find(entry.voice); known != voiceAvailable_.end())
        available = known->second;
    }
    // Asked of the engine once per voice: later requests must not wait behind a rendering.
    if (!available) {
      bool found = false;
      thread_.sync([&] {
        startEngine();
        found = sampleRate_ > 0 && espeak_SetVoiceByName(entry.voice) == EE_OK;
      });
      // The lock is not held during the sync() above, so two threads may both ask about a new
      // voice; each stores its own answer under the same key.
      std::lock_guard lock(voicesMutex_);
      voiceAvailable_[entry.voice] = found;
      available = found;
    }
    if (*available) return SpeechVoice{language, entry.voice};
  }
  return std::nullopt;
}

std::shared_ptr<SpeechSynthesizer> EspeakSpeechEngine::makeSynthesizer() {
  return std::make_shared<Synthesizer>(*this);
}

int EspeakSpeechEngine::wordsPerMinute(float rate) {
  // NaN would pass both range checks below and reach the integer cast, which is undefined for it.
  if (std::isnan(rate)) return espeakRATE_NORMAL;
  // With a normal rate of 175, 0.5 gives 175 and 1 gives 350, while 0.2 gives 70 and is raised to
  // 80.
  const double words = std::round(double(rate) * 2 * espeakRATE_NORMAL);
  if (words < espeakRATE_MINIMUM) return espeakRATE_MINIMUM;
  if (words > espeakRATE_MAXIMUM) return espeakRATE_MAXIMUM;
  return static_cast<int>(words);
}

void EspeakSpeechEngine::render(const SpeechUtterance& utterance,
                                const SpeechSynthesizer::BufferCallback& callback) {
  startEngine();
  const std::string voice = utterance.voice ? utterance.voice->identifier : kDefaultVoice;
  const int words = wordsPerMinute(utterance.rate);
  {
    std::lock_guard lock(renderedMutex_);
    rendered_.push_back({utterance.text, voice, words});
  }
  const double sampleRate = sampleRate_ > 0 ? sampleRate_ : 22050;
  if (sampleRate_ > 0 && espeak_SetVoiceByName(voice.c_str()) == EE_OK) {
    espeak_SetParameter(espeakRATE, words, 0);
    Rendering rendering{&callback, sampleRate};
    // The text is read up to its first NUL, as UTF-8; markup and phoneme codes are not interpreted.
    if (espeak_Synth(utterance.text.c_str(), utterance.text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                     nullptr, &rendering) == EE_OK) {
      espeak_Synchronize();
    }
  }
  // Reached on failure too, so a caller waiting for the closing buffer gets it even when no voice
  // or engine was available.
  callback(pcmBuffer(sampleRate, std::vector<std::int16_t>{}));
}

std::vector<EspeakSpeechEngine::Rendered> EspeakSpeechEngine::rendered() const {
  std::lock_guard lock(renderedMutex_);
  return rendered_;
}

}  // namespace platform
