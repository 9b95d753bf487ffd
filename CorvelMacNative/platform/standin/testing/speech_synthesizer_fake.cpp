/*
 * Records speech requests and replays chosen audio to their callbacks. Synthesizers made here all
 * append to the engine's one request list, guarded by its mutex, and deliver() later picks a
 * request by its index in that list.
 */
#include "CorvelMacNative/platform/standin/testing/speech_synthesizer_fake.h"

namespace platform {

class FakeSpeechEngine::Synthesizer final : public SpeechSynthesizer {
 public:
  // Holds the engine by reference, so the engine must outlive every synthesizer it hands out.
  explicit Synthesizer(FakeSpeechEngine& engine) : engine_(engine) {}
  void writeUtterance(const SpeechUtterance& utterance, BufferCallback callback) override {
    std::lock_guard lock(engine_.mutex_);
    engine_.requests_.push_back({utterance, std::move(callback)});
  }

 private:
  FakeSpeechEngine& engine_;
};

FakeSpeechEngine::FakeSpeechEngine(std::set<std::string> languages) : languages_(std::move(languages)) {}

std::optional<SpeechVoice> FakeSpeechEngine::voiceWithLanguage(const std::string& language) {
  if (!languages_.contains(language)) return std::nullopt;
  return SpeechVoice{language, "fake-" + language};
}

std::shared_ptr<SpeechSynthesizer> FakeSpeechEngine::makeSynthesizer() {
  std::lock_guard lock(mutex_);
  ++synthesizersMade_;
  return std::make_shared<Synthesizer>(*this);
}

std::size_t FakeSpeechEngine::synthesizersMade() const {
  std::lock_guard lock(mutex_);
  return synthesizersMade_;
}

std::vector<SpeechUtterance> FakeSpeechEngine::requests() const {
  std::lock_guard lock(mutex_);
  std::vector<SpeechUtterance> utterances;
  for (const Request& request : requests_) utterances.push_back(request.utterance);
  return utterances;
}

void FakeSpeechEngine::deliver(std::size_t index, const std::vector<AudioBuffer>& buffers) {
  SpeechSynthesizer::BufferCallback callback;
  {
    // The callback is copied under the lock but run after its release, so it may call
    // writeUtterance() or requests() without deadlocking on the mutex. An index past the end makes
    // at() throw std::out_of_range.
    std::lock_guard lock(mutex_);
    callback = requests_.at(index).callback;
  }
  thread_.sync([&] {
    for (const AudioBuffer& buffer : buffers) callback(buffer);
  });
}

AudioBuffer FakeSpeechEngine::foreignBuffer() {
  AudioBuffer buffer;
  buffer.isPcm = false;
  buffer.sampleRate = 22050;
  return buffer;
}

}  // namespace platform
