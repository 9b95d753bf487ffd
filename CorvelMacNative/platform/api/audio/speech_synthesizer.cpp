/*
 * Wraps one vector of mono samples as a single-channel buffer, moving the samples in and taking
 * the frame count from their number, so an empty vector yields the zero-frame buffer that closes
 * an utterance.
 */
#include "CorvelMacNative/platform/api/audio/speech_synthesizer.h"

namespace platform {

AudioBuffer pcmBuffer(double sampleRate, std::vector<std::int16_t> samples) {
  AudioBuffer buffer;
  buffer.sampleRate = sampleRate;
  buffer.frameLength = static_cast<std::uint32_t>(samples.size());
  buffer.int16ChannelData.push_back(std::move(samples));
  return buffer;
}

AudioBuffer pcmBuffer(double sampleRate, std::vector<float> samples) {
  AudioBuffer buffer;
  buffer.sampleRate = sampleRate;
  buffer.frameLength = static_cast<std::uint32_t>(samples.size());
  buffer.floatChannelData.push_back(std::move(samples));
  return buffer;
}

}  // namespace platform
