#pragma once
// A scripted speech engine for tests: it records every utterance it is asked to render and keeps
// its callback; the test then delivers buffers of its choosing (float, 16-bit, empty or of another
// kind) to any request, on the fake's own thread, in the order and at the moment it likes.

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/audio/speech_synthesizer.h"
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"

namespace platform {

class FakeSpeechEngine final : public SpeechEngine {
 public:
  // Voices exist for these language codes; the voice's identifier is "fake-" and the code.
  explicit FakeSpeechEngine(std::set<std::string> languages = {"vi-VN", "en-US"});

  std::optional<SpeechVoice> voiceWithLanguage(const std::string& language) override;
  std::shared_ptr<SpeechSynthesizer> makeSynthesizer() override;

  std::size_t synthesizersMade() const;
  // The utterances asked for, in order; a request is known by its index here.
  std::vector<SpeechUtterance> requests() const;
  // Hands the buffers to request `index` one by one on the fake's thread and waits until they are
  // delivered.
  void deliver(std::size_t index, const std::vector<AudioBuffer>& buffers);

  // A buffer that is not PCM.
  static AudioBuffer foreignBuffer();

 private:
  class Synthesizer;
  struct Request {
    SpeechUtterance utterance;
    SpeechSynthesizer::BufferCallback callback;
  };

  const std::set<std::string> languages_;
  mutable std::mutex mutex_;
  std::size_t synthesizersMade_ = 0;
  std::vector<Request> requests_;
  SerialQueue thread_{"fake-speech"};
};

}  // namespace platform
