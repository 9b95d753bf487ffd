/*
 * Runs a dbus-daemon on a socket in a fresh temporary folder and waits until it accepts
 * connections. A failed start leaves the reason behind and no process id, which is what ok()
 * reports. The folder also holds the daemon's log, and both go when the object does.
 */
#include "testing/desktop/private_bus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"

namespace desktop_test {

namespace {

// Whether something accepts connections on the socket.
bool listening(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds, so the zeroed address keeps its terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

}  // namespace

PrivateBus::PrivateBus() {
  char folderTemplate[] = "/tmp/corvel-bus-XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) {
    whyNot_ = "no folder for the private bus";
    return;
  }
  folder_ = folderTemplate;
  const std::string socketPath = folder_ + "/bus";
  const std::string listen = "--address=unix:path=" + socketPath;
  const char* argv[] = {"dbus-daemon", "--session",    "--nofork", "--nopidfile",
                        "--nosyslog",  listen.c_str(), nullptr};
  pid_ = spawnX11Helper("", argv, folder_ + "/log");
  // A running process is not yet a usable bus, so a real connection is tried for up to 10 seconds.
  if (pid_ < 0 || !pollUntil([&] { return listening(socketPath); }, std::chrono::seconds(10))) {
    stopChild(pid_);
    pid_ = -1;
    whyNot_ = "dbus-daemon did not start";
    return;
  }
  address_ = "unix:path=" + socketPath;
}

PrivateBus::~PrivateBus() {
  stopChild(pid_);
  if (!folder_.empty()) {
    // With an error code given, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

}  // namespace desktop_test
