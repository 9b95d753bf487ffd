/*
 * Carries one-byte wake-ups over unix datagram sockets. A sender's open() keeps the destination
 * address that send() reuses for each datagram, and close() returns it to the unopened state.
 * openWakeReceiver() binds a socket at such a path and drainWakes() empties its queue.
 */
#include "common/video_region/wake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "common/video_region/format.h"
#include "common/video_region/names.h"

namespace video_region {

// Strictly greater, so a path of the maximum length still leaves a byte for the NUL.
static_assert(sizeof(sockaddr_un::sun_path) > kMaxWakePathBytes);

bool VideoWakeSender::open(std::string_view path) {
  // Dropping the old socket first means a failed reopen leaves the sender closed, not aimed at the
  // previous path.
  close();
  if (!isAcceptedWakePath(path)) return false;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (const int flags = fcntl(fd, F_GETFL); flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  address_ = {};
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, path.data(), path.size());  // zero-filled above: ends with NUL
  addressLength_ = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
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

int openWakeReceiver(std::string_view path) {
  if (!isAcceptedWakePath(path)) return -1;
  const std::string name(path);
  // bind() fails while a file exists at the path, even a socket nobody holds open any more.
  removeWakeSocket(name);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (const int flags = fcntl(fd, F_GETFL); flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());  // zero-filled above: ends with NUL
  const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  ::chmod(name.c_str(), 0600);
  return fd;
}

void drainWakes(int fd) {
  if (fd < 0) return;
  char buffer[64];
  // Each recv() takes one datagram; an empty queue gives -1 and ends the loop.
  while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

void removeWakeSocket(const std::string& path) {
  // lstat() does not follow links, so a symbolic link to a socket stays.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path.c_str());
}

}  // namespace video_region
