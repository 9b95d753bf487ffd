#include "CorvelMacNative/capture/system_audio_tap.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "CorvelMacNative/platform/api/runloop/serial_queue.h"
#include "CorvelMacNative/shared/standard_streams.h"

namespace capture {

void convertFloatToInt16(std::int16_t* destination, std::size_t count, const float* source) {
  for (std::size_t i = 0; i < count; ++i) {
    const float x = source[i];
    destination[i] =
        x < 1.0f ? static_cast<std::int16_t>(std::max(x, -1.0f) * 32767.0f) : std::int16_t{32767};
  }
}

void SystemAudioTapper::streamDidOutputSampleBuffer(
    const std::shared_ptr<const platform::SampleBuffer>& buffer, platform::StreamOutputType type) {
  if (type != platform::StreamOutputType::audio || !buffer || !buffer->valid) return;
  if (!buffer->dataBuffer || buffer->dataBuffer->empty()) return;
  const std::vector<std::uint8_t>& bytes = *buffer->dataBuffer;
  const std::size_t count = bytes.size() / sizeof(float);
  std::vector<float> samples(count);
  if (count > 0) std::memcpy(samples.data(), bytes.data(), count * sizeof(float));
  std::vector<std::int16_t> converted(count);
  convertFloatToInt16(converted.data(), count, samples.data());
  shared::writeAllToStdout(converted.data(), count * sizeof(std::int16_t));
}

void SystemAudioTapper::streamDidStopWithError(const platform::CaptureError& error) {
  shared::writeStderrLine("SCStream stopped: " + error.localizedDescription);
  // Standard error is written unbuffered, and no static destructor may run beside the main
  // thread, which stays blocked on its semaphore.
  ::_exit(1);
}

void startSystemAudioTap(std::shared_ptr<const platform::ShareableContent> content,
                         std::optional<platform::CaptureError> error,
                         const std::shared_ptr<platform::Semaphore>& done,
                         const std::shared_ptr<SystemAudioTapper>& tapper, const CaptureServices& services) {
  if (!content || content->displays.empty()) {
    shared::writeStderrLine("ScreenCaptureKit: " + (error ? error->localizedDescription : "No display"));
    done->signal();
    return;
  }
  const platform::ShareableDisplay& display = content->displays.front();
  const platform::ContentFilter filter =
      platform::ContentFilter::display(display, ownApplications(*content, services.processId));
  platform::StreamConfiguration configuration;
  configuration.capturesAudio = true;
  configuration.excludesCurrentProcessAudio = true;
  configuration.sampleRate = 16000;
  configuration.channelCount = 1;
  // No video output is attached: the smallest picture at two frames a second keeps its cost low.
  configuration.width = 2;
  configuration.height = 2;
  configuration.minimumFrameIntervalValue = 1;
  configuration.minimumFrameIntervalTimescale = 2;
  std::shared_ptr<platform::CaptureStream> stream =
      services.screenCapture.makeStream(filter, configuration, tapper);
  platform::CaptureError addError;
  if (!stream->addStreamOutput(tapper, platform::StreamOutputType::audio,
                               std::make_shared<platform::SerialQueue>("scaudio", services.clock),
                               addError)) {
    shared::writeStderrLine("SCStream addStreamOutput error: " + addError.localizedDescription);
    done->signal();
    return;
  }
  stream->startCapture([done](std::optional<platform::CaptureError> startError) {
    if (!startError) return;
    shared::writeStderrLine("SCStream startCapture error: " + startError->localizedDescription);
    done->signal();
  });
  std::lock_guard guard(tapper->lock);
  tapper->stream = std::move(stream);
}

int runAudioLoopback(const std::shared_ptr<SystemAudioTapper>& tapper, const CaptureServices& services) {
  auto done = std::make_shared<platform::Semaphore>(0, services.clock);
  services.screenCapture.getShareableContent(
      false, false,
      [tapper, done, services](std::shared_ptr<const platform::ShareableContent> content,
                               std::optional<platform::CaptureError> error) {
        startSystemAudioTap(std::move(content), std::move(error), done, tapper, services);
      });
  done->wait();
  return 0;
}

}  // namespace capture
