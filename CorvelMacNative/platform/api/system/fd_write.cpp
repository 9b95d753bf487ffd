/*
 * Writes blocks to a descriptor in full by looping over short writes, since one call may accept
 * only part of the data. On failure, some of the bytes may already have been written.
 */
#include "CorvelMacNative/platform/api/system/fd_write.h"

#include <sys/uio.h>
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

bool writeAllToFd(int fd, const void* head, std::size_t headLength, const void* body,
                  std::size_t bodyLength) {
  iovec parts[2] = {{const_cast<void*>(head), headLength}, {const_cast<void*>(body), bodyLength}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    // Empty parts are passed over first: writing only those would return 0, which counts as a
    // failure below.
    if (next->iov_len == 0) {
      ++next, --count;
      continue;
    }
    ssize_t written = ::writev(fd, next, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    // Past the parts written whole, into the one written in part.
    for (; count > 0 && static_cast<std::size_t>(written) >= next->iov_len; ++next, --count)
      written -= static_cast<ssize_t>(next->iov_len);
    // Moves on inside a part written in part. With a head of 8, a body of 100 and 20 bytes
    // written, the loop above drops the head and leaves 12, so the body resumes at offset 12 with
    // 88 to go.
    if (count > 0) {
      next->iov_base = static_cast<unsigned char*>(next->iov_base) + written;
      next->iov_len -= static_cast<std::size_t>(written);
    }
  }
  return true;
}

}  // namespace platform
