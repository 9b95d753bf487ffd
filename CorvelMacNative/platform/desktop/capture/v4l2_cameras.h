// Cameras and capture cards as V4L2 video-capture devices: id = bus info, name = the card's
// name, external when on USB. Their formats come from the pixel formats, frame sizes and frame
// intervals the driver lists (YUYV as 'yuvs', NV12 as '420v', MJPEG as 'dmb1'; others are left
// out, as nothing here turns them into BGRA). A session streams through mmap buffers and hands
// on BGRA frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/desktop/capture/desktop_capture_devices.h"
#include "CorvelMacNative/platform/desktop/capture/device_files.h"

namespace platform::desktop {

// The listed code of a V4L2 pixel format, or nothing for a format that is not captured.
std::optional<std::uint32_t> mediaSubtypeOfPixelFormat(std::uint32_t v4l2PixelFormat);

class V4l2Cameras final : public DeviceSource {
 public:
  // `files` must outlive this object and every device and session it hands out.
  explicit V4l2Cameras(DeviceFiles& files = systemDeviceFiles());

  MediaType mediaType() const override { return MediaType::video; }
  // Probes every video device file: the capture devices found, in device-number order. A device
  // listed again (a second node of the same bus info) is kept once.
  std::vector<std::shared_ptr<DesktopCaptureDevice>> devices() override;
  // The first capture device.
  std::shared_ptr<DesktopCaptureDevice> defaultDevice() override;

 private:
  DeviceFiles& files_;
};

}  // namespace platform::desktop
