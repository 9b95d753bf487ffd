#include "CorvelMacNative/platform/api/system/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

bool writeAllToFd(int fd, const void* bytes, std::size_t length) {
  const auto* next = static_cast<const unsigned char*>(bytes);
  while (length > 0) {
    const ssize_t written = ::write(fd, next, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    next += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace platform
