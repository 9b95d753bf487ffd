#pragma once
// The sending end of the wake socket: an unbound, non-blocking unix datagram socket that sends
// the one-byte `VideoWakeDatagram` to the player's socket path.

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

namespace video_region {

class VideoWakeSender {
 public:
  VideoWakeSender() = default;
  ~VideoWakeSender() { close(); }
  VideoWakeSender(const VideoWakeSender&) = delete;
  VideoWakeSender& operator=(const VideoWakeSender&) = delete;

  // Makes the socket and remembers the destination. False, with nothing open, for a path that
  // is empty or longer than 103 bytes, or when the socket cannot be made.
  bool open(std::string_view path);
  bool isOpen() const { return fd_ >= 0; }

  // Sends one 0x01 without blocking; a missing receiver or a full queue only loses this wake.
  void send() const;

  void close();

 private:
  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
};

}  // namespace video_region
