// The desktop's capture devices: cameras and capture cards (video devices) and microphones
// (sound-server sources) behind the capture-devices role. Each kind of device opens into a
// running capture that hands its samples to a session, which passes them to the output's
// delegate on the output's queue.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/capture/capture_devices.h"

namespace platform::desktop {

// Where a running capture sends what it produces, from its own thread.
struct CaptureSink {
  std::function<void(std::shared_ptr<const SampleBuffer>)> deliver;
  std::function<void(const SessionRuntimeError&)> runtimeError;
};

// A device opened as a session's input.
class OpenedDevice {
 public:
  virtual ~OpenedDevice() = default;
  // Starts producing samples into the sink until stop(); a start that fails reports through the
  // sink's runtime error.
  virtual void start(CaptureSink sink) = 0;
  // Ends production; when it returns, the sink is called no more.
  virtual void stop() = 0;
};

class DesktopCaptureDevice : public CaptureDevice {
 public:
  virtual MediaType mediaType() const = 0;
  // Null when the device cannot be opened (gone, no access).
  virtual std::unique_ptr<OpenedDevice> open(const AudioDataOutputSettings& audioSettings) = 0;
};

// One kind of device: lists what is connected now and names its default.
class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  virtual MediaType mediaType() const = 0;
  virtual std::vector<std::shared_ptr<DesktopCaptureDevice>> devices() = 0;
  // Null when there is none.
  virtual std::shared_ptr<DesktopCaptureDevice> defaultDevice() = 0;
};

class DesktopCaptureDevices final : public CaptureDevices {
 public:
  explicit DesktopCaptureDevices(std::vector<std::shared_ptr<DeviceSource>> sources);

  std::vector<std::shared_ptr<CaptureDevice>> discover(const std::vector<std::string>& deviceTypes,
                                                       MediaType mediaType) override;
  std::shared_ptr<CaptureDevice> deviceWithUniqueID(const std::string& uniqueID) override;
  std::shared_ptr<CaptureDevice> defaultDevice(MediaType mediaType) override;
  std::shared_ptr<CaptureSession> makeSession() override;

 private:
  std::vector<std::shared_ptr<DeviceSource>> sources_;
};

}  // namespace platform::desktop
