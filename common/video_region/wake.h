#pragma once
// Both ends of the wake socket. The sender is an unbound, non-blocking unix datagram socket that
// sends the one-byte `VideoWakeDatagram` to the player's socket path; the player's receiving
// socket is bound at that path.

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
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

// The receiving end: a non-blocking unix datagram socket bound at `path` with mode 0600. An old
// socket at the path goes first; any other kind of file there stays and the bind fails. The
// descriptor, or -1 for a refused path or a failed bind.
int openWakeReceiver(std::string_view path);

// Reads and drops every wake datagram queued on the receiver, without blocking.
void drainWakes(int fd);

// Removes the file at `path` only when it is a socket: the path comes from the environment, and
// must not turn this into deleting some other file.
void removeWakeSocket(const std::string& path);

}  // namespace video_region
