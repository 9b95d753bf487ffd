// The system calls the video-device code makes on a device file, behind one interface so that
// tests can answer as a camera or a capture card would. Each call behaves as its system namesake:
// -1 (or MAP_FAILED) with errno set on failure.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace platform::desktop {

class DeviceFiles {
 public:
  virtual ~DeviceFiles() = default;
  // The video device files, in device-number order (/dev/video0, /dev/video1, ..., /dev/video10).
  virtual std::vector<std::string> videoDevices() = 0;
  virtual int open(const std::string& path, int flags) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
  virtual void* mmap(std::size_t length, int protection, int flags, int fd, off_t offset) = 0;
  virtual int munmap(void* address, std::size_t length) = 0;
  virtual int poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;
};

// The real device files under /dev.
DeviceFiles& systemDeviceFiles();

}  // namespace platform::desktop
