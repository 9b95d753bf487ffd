// Microphones as the sound server's sources that are not the monitors of its sinks: id = the
// source's name, name = its description, built in when its form factor is "internal"; the
// default is the server's default source. A session records a stream of the output's format
// (48 kHz stereo 16-bit for the audio capture mode).
#pragma once

#include "CorvelMacNative/platform/desktop/capture/desktop_capture_devices.h"

namespace platform::desktop {

class PulseMicrophones final : public DeviceSource {
 public:
  MediaType mediaType() const override { return MediaType::audio; }
  // None when no server answers.
  std::vector<std::shared_ptr<DesktopCaptureDevice>> devices() override;
  std::shared_ptr<DesktopCaptureDevice> defaultDevice() override;
};

}  // namespace platform::desktop
