// "--capture-audio-stream" id: records an audio input as raw 48 kHz stereo signed 16-bit
// little-endian PCM on standard output, no header, the bytes of each buffer as the device
// delivers them. Standard input only ends it: a line "Q" or its end. The broken-pipe signal is
// ignored; when standard output is closed the process ends with 0 at the next buffer.
#pragma once

#include <atomic>
#include <istream>
#include <memory>
#include <string>

#include "CorvelMacNative/capture/device_listing.h"

namespace capture {

// Writes each audio buffer to standard output as it comes.
class LiveCaptureAudioStreamServer final : public platform::SampleBufferDelegate {
 public:
  void captureOutputDidOutputSampleBuffer(
      const std::shared_ptr<const platform::SampleBuffer>& buffer) override;

  std::atomic<bool> pipeBroken{false};
};

// 0 at "Q", end of input or a broken pipe; 2 (after one line on standard error) when the device
// is missing or its input or output is refused.
int runAudioCaptureStream(const std::string& deviceId,
                          const std::shared_ptr<LiveCaptureAudioStreamServer>& server,
                          const DeviceServices& services, std::istream& input);

}  // namespace capture
