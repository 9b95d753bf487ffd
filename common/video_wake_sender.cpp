/*
 * Sends one-byte wake-ups to a unix datagram socket path. open() checks the path and keeps both
 * descriptor and address, send() does nothing until that has succeeded, and close() resets both so
 * it can be repeated or followed by another open().
 */
#include "common/video_wake_sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "common/video_shm_format.h"
#include "common/video_shm_names.h"

namespace video_region {

static_assert(sizeof(sockaddr_un::sun_path) > kMaxWakePathBytes);

bool VideoWakeSender::open(std::string_view path) {
  close();
  if (!isAcceptedWakePath(path)) return false;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (const int flags = fcntl(fd, F_GETFL); flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  address_ = {};
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, path.data(), path.size());  // zero-filled above: ends with NUL
  // Counts the NUL as well: a 10-byte path gives the offset of sun_path plus 11.
  addressLength_ = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  // Stored last, so the early returns above leave the sender closed.
  fd_ = fd;
  return true;
}

void VideoWakeSender::send() const {
  if (fd_ < 0 || addressLength_ == 0) return;
  const uint8_t wake = kWakeByte;
  // MSG_NOSIGNAL stands in for the socket-level no-SIGPIPE option.
  (void)::sendto(fd_, &wake, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address_),
                 addressLength_);
}

void VideoWakeSender::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  address_ = {};
  addressLength_ = 0;
}

}  // namespace video_region
