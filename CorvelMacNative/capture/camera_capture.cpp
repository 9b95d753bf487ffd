/*
 * Grabs a single picture from a video device and stores it as a file. grabCameraFrame sets up and
 * starts a session, then sleeps on the grabber's semaphore while the delegate method converts
 * frames until one succeeds. The image passes between the two under the grabber's lock, and
 * takeImage settles the outcome whether the wait was signalled or timed out.
 */
#include "CorvelMacNative/capture/camera_capture.h"

#include "CorvelMacNative/capture/capture_format.h"
#include "CorvelMacNative/capture/capture_session_setup.h"
#include "CorvelMacNative/capture/raw_image_file.h"
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"
#include "CorvelMacNative/shared/standard_streams.h"

namespace capture {

namespace {

using namespace std::chrono_literals;

constexpr platform::Duration kFrameWait = 2500ms;

}  // namespace

void SingleFrameCameraGrabber::captureOutputDidOutputSampleBuffer(
    const std::shared_ptr<const platform::SampleBuffer>& buffer) {
  {
    // Spares the conversion once an image is stored or taken. The lock is dropped before
    // converting, so takeImage never has to wait for a conversion.
    std::lock_guard guard(lock_);
    if (capturedImage_ || taken_) return;
  }
  if (!buffer || !buffer->imageBuffer) return;
  // A frame that cannot be converted is skipped; a later one is tried.
  std::shared_ptr<const platform::Bitmap> image = platform::renderImage(*buffer->imageBuffer);
  if (!image) return;
  {
    // Tested again because takeImage may have closed the grabber while this frame was being
    // converted.
    std::lock_guard guard(lock_);
    if (capturedImage_ || taken_) return;
    capturedImage_ = std::move(image);
  }
  sem.signal();
}

std::shared_ptr<const platform::Bitmap> SingleFrameCameraGrabber::takeImage() {
  std::lock_guard guard(lock_);
  // Closing and reading under one lock makes the answer final: a frame is either stored before
  // this point and returned, or dropped.
  taken_ = true;
  return capturedImage_;
}

std::shared_ptr<const platform::Bitmap> grabCameraFrame(
    const std::string& deviceId, const std::shared_ptr<SingleFrameCameraGrabber>& grabber,
    const DeviceServices& services) {
  std::shared_ptr<platform::CaptureDevice> device;
  if (!deviceId.empty()) device = services.devices.deviceWithUniqueID(deviceId);
  if (!device) device = services.devices.defaultDevice(platform::MediaType::video);
  if (!device) return nullptr;

  std::shared_ptr<platform::CaptureSession> session = services.devices.makeSession();
  auto queue = std::make_shared<platform::SerialQueue>("camera.grab", services.clock);
  if (configureCaptureSession(*session, device, [&] {
        return session->addVideoDataOutput({}, grabber, queue);
      }) != SessionSetup::ready)
    return nullptr;
  // Starts the session as well, so there is no startRunning call here.
  selectCaptureFormat(*session, *device, 1080, 60, kNoFormatPreference);
  // The result of the wait is not needed: after a timeout takeImage returns null, or the image if
  // one was stored just then.
  grabber->sem.waitFor(kFrameWait);
  session->stopRunning();
  return grabber->takeImage();
}

int runCameraCapture(const std::string& deviceId, const std::string& out, const DeviceServices& services) {
  const std::shared_ptr<const platform::Bitmap> image =
      grabCameraFrame(deviceId, std::make_shared<SingleFrameCameraGrabber>(services.clock), services);
  if (!image) return 2;
  if (!writeRawImageFile(image->view(), out)) return 3;
  shared::writeStdoutLine("OK");
  return 0;
}

}  // namespace capture
