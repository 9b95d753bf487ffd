// Test double of the video device files: answers the V4L2 calls as the drivers of a UVC webcam
// and of USB and PCI HDMI capture cards would (capabilities, pixel formats, frame sizes and
// intervals, format negotiation, mmap streaming), with frames that show a picture the test gives.
// A device can be unplugged while it streams.
#pragma once

#include <linux/videodev2.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/desktop/capture/device_files.h"

namespace desktop_test {

struct DoubleFrameSize {
  std::uint32_t width = 0, height = 0;
  std::vector<v4l2_fract> intervals;  // discrete frame intervals, fastest first
};

struct DoubleFormat {
  std::uint32_t pixelFormat = 0;
  std::string description;
  std::vector<DoubleFrameSize> sizes;
};

struct DoubleDevice {
  std::string path;
  std::string driver, card, busInfo;
  std::uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
  std::vector<DoubleFormat> formats;
  std::uint32_t linePadding = 0;  // bytes after each line of the uncompressed formats
};

// A UVC webcam (as a 1080p USB webcam lists itself): YUYV up to 1920x1080 at low rates and MJPEG
// up to 1920x1080 at 30; with its metadata node at `metadataPath`, which is no capture device.
std::vector<DoubleDevice> uvcWebcam(const std::string& path, const std::string& metadataPath,
                                    const std::string& busInfo);
// A USB HDMI capture card: YUYV, NV12 and MJPEG at 1920x1080 (60, 50 and 30 per second) and
// 1280x720, with padded lines.
DoubleDevice usbHdmiCaptureCard(const std::string& path, const std::string& busInfo);
// A PCI capture card: YUYV only.
DoubleDevice pciCaptureCard(const std::string& path);

// The picture of frame `number` (from 1), width x height BGRA rows 4 x width apart.
using PictureSource = std::function<void(std::uint64_t number, int width, int height, std::uint8_t* bgra)>;

class VideoDeviceDouble final : public platform::desktop::DeviceFiles {
 public:
  VideoDeviceDouble();
  ~VideoDeviceDouble() override;

  void add(DoubleDevice device);
  void setPicture(PictureSource source);
  // The device goes: it is no longer listed or opened, and its open files answer ENODEV.
  void unplug(const std::string& path);
  // Frames go on being made only while this is true (a device that stalls).
  void setDelivering(bool delivering);

  struct Applied {
    std::uint32_t pixelFormat = 0, width = 0, height = 0;
    v4l2_fract timePerFrame{};
    bool streamed = false;
  };
  // What the last client applied to the device at `path`.
  Applied applied(const std::string& path) const;
  // Files of the device still open.
  int openFiles(const std::string& path) const;

  std::vector<std::string> videoDevices() override;
  int open(const std::string& path, int flags) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, void* argument) override;
  void* mmap(std::size_t length, int protection, int flags, int fd, off_t offset) override;
  int munmap(void* address, std::size_t length) override;
  int poll(pollfd* fds, nfds_t count, int timeoutMs) override;

 private:
  struct Device;
  struct File;

  int fail(int error);
  int ioctlLocked(File& file, unsigned long request, void* argument);
  void fillBufferLocked(File& file, Device& device);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Device>> devices_;
  std::vector<std::string> order_;
  std::map<int, std::unique_ptr<File>> files_;
  int nextFd_ = 1000;
  PictureSource picture_;
  bool delivering_ = true;
};

// BGRA to the device's layouts, written from the BT.601 studio-range equations (not through the
// converter under test), and to a baseline JPEG through libjpeg.
std::vector<std::uint8_t> yuyvOf(const std::uint8_t* bgra, int width, int height, std::size_t bytesPerLine);
std::vector<std::uint8_t> nv12Of(const std::uint8_t* bgra, int width, int height, std::size_t bytesPerLine);
std::vector<std::uint8_t> jpegOf(const std::uint8_t* bgra, int width, int height);

}  // namespace desktop_test
