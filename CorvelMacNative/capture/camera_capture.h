// "--capture-camera" id out: one frame of a camera or capture card written to `out` as a raw image
// file, then "OK" on standard output. An empty id, or one that names no connected device, takes
// the default video device. Nothing goes to standard error; the status tells the cases apart:
// 0 written, 2 no frame (no device, input or output refused, nothing converted within 2.5 s),
// 3 the file cannot be written.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "CorvelMacNative/capture/device_listing.h"
#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/runloop/semaphore.h"

namespace capture {

// Keeps the first frame that converts to an image.
class SingleFrameCameraGrabber final : public platform::SampleBufferDelegate {
 public:
  explicit SingleFrameCameraGrabber(platform::Clock& clock = platform::realClock()) : sem(0, clock) {}

  void captureOutputDidOutputSampleBuffer(
      const std::shared_ptr<const platform::SampleBuffer>& buffer) override;

  // The image once stored; taking it closes the grabber, so a frame converted later is dropped.
  std::shared_ptr<const platform::Bitmap> takeImage();

  platform::Semaphore sem;  // signalled once the first image is stored

 private:
  std::mutex lock_;  // hands the image over between the capture queue and the waiting thread
  std::shared_ptr<const platform::Bitmap> capturedImage_;
  bool taken_ = false;
};

// The first converted frame of the device, or null.
std::shared_ptr<const platform::Bitmap> grabCameraFrame(
    const std::string& deviceId, const std::shared_ptr<SingleFrameCameraGrabber>& grabber,
    const DeviceServices& services);

int runCameraCapture(const std::string& deviceId, const std::string& out, const DeviceServices& services);

}  // namespace capture
