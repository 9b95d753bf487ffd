/*
 * Forwards device calls to the system, and lists the video devices by reading the names in /dev.
 * The object holds no state; descriptors and mappings belong to the caller, who must close and
 * unmap them. Only ioctl repeats an interrupted call; the others return the first result.
 */
#include "CorvelMacNative/platform/desktop/capture/device_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace platform::desktop {

namespace {

class SystemDeviceFiles final : public DeviceFiles {
 public:
  std::vector<std::string> videoDevices() override {
    std::vector<std::pair<long, std::string>> found;
    if (DIR* dir = ::opendir("/dev")) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Keeps "video" followed by one to six digits, so the bare name is passed over and the
        // number fits a long.
        if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
        const std::string digits = name.substr(5);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            digits.size() > 6)
          continue;
        found.emplace_back(std::strtol(digits.c_str(), nullptr, 10), "/dev/" + name);
      }
      ::closedir(dir);
    }
    // The number leads the pair, so video2 sorts before video10, which sorting by path would
    // reverse.
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [number, path] : found) paths.push_back(std::move(path));
    return paths;
  }
  int open(const std::string& path, int flags) override { return ::open(path.c_str(), flags | O_CLOEXEC); }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, unsigned long request, void* argument) override {
    int result;
    // A signal can interrupt an ioctl before it is done; repeating it keeps EINTR from looking
    // like a device failure.
    do {
      result = ::ioctl(fd, request, argument);
    } while (result == -1 && errno == EINTR);
    return result;
  }
  void* mmap(std::size_t length, int protection, int flags, int fd, off_t offset) override {
    return ::mmap(nullptr, length, protection, flags, fd, offset);
  }
  int munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
  int poll(pollfd* fds, nfds_t count, int timeoutMs) override { return ::poll(fds, count, timeoutMs); }
};

}  // namespace

DeviceFiles& systemDeviceFiles() {
  static SystemDeviceFiles files;
  return files;
}

}  // namespace platform::desktop
