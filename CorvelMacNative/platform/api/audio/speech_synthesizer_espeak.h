// Speech with espeak-ng. The engine is one per process and not re-entrant, so it runs in its
// synchronous mode on one thread of its own ("speech"), where every request queues and renders in
// turn. It delivers signed 16-bit mono buffers at its own rate (22,050 Hz), then an empty buffer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/audio/speech_synthesizer.h"
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"

namespace platform {

class EspeakSpeechEngine final : public SpeechEngine {
 public:
  // The process's engine.
  static EspeakSpeechEngine& instance();
  ~EspeakSpeechEngine() override;

  // "vi-VN" is espeak-ng's "vi", "en-US" its "en-us"; other languages have no voice here.
  std::optional<SpeechVoice> voiceWithLanguage(const std::string& language) override;
  std::shared_ptr<SpeechSynthesizer> makeSynthesizer() override;

  // The utterance rate as espeak-ng's words per minute: 0.5 gives its normal 175, within its
  // range of 80 to 450.
  static int wordsPerMinute(float rate);

  // Test side: what each request was rendered with, in order.
  struct Rendered {
    std::string text;
    std::string voice;  // espeak-ng's voice name
    int wordsPerMinute = 0;
  };
  std::vector<Rendered> rendered() const;

 private:
  EspeakSpeechEngine();
  void startEngine();  // on the speech thread
  void render(const SpeechUtterance& utterance, const SpeechSynthesizer::BufferCallback& callback);

  class Synthesizer;

  SerialQueue thread_{"speech"};
  // Touched only on the speech thread.
  bool started_ = false;
  int sampleRate_ = 0;  // 0 when the engine could not start
  std::mutex voicesMutex_;
  std::map<std::string, bool> voiceAvailable_;  // by espeak-ng's voice name
  mutable std::mutex renderedMutex_;
  std::vector<Rendered> rendered_;
};

}  // namespace platform
