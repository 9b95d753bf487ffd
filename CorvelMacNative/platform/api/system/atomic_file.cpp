/*
 * Writes a complete new file under a temporary name, then renames it over the target. The rename
 * comes only after the write, fsync and close have all succeeded; a failure in any step removes
 * the temporary file and returns false.
 */
#include "CorvelMacNative/platform/api/system/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "CorvelMacNative/platform/api/system/fd_write.h"

namespace platform {

namespace {

// Opens a new temporary file beside `path`; -1 when none can be made.
int createTemporary(const std::string& path, std::string& temporaryPath) {
  static std::atomic<unsigned> counter{0};
  // The same folder keeps the rename within one file system. For "/a/b.txt" the name is
  // "/a/.b.txt.tmp." followed by the process id, a dot and the counter; without a slash it is
  // relative to the current directory.
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporaryPath = folder + "." + name + ".tmp." + std::to_string(::getpid()) + "." +
                    std::to_string(counter.fetch_add(1));
    // 0666 and the process umask, as for any new file.
    const int fd = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a name already taken is worth another try with the next number; other errors go
    // straight back to the caller.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool writeFileAtomically(const std::string& path, const void* data, std::size_t size) {
  if (path.empty() || path.back() == '/') return false;
  std::string temporaryPath;
  const int fd = createTemporary(path, temporaryPath);
  if (fd < 0) return false;
  bool ok = writeAllToFd(fd, data, size) && ::fsync(fd) == 0;
  // close() stands first so that the descriptor is closed even when the write has failed.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temporaryPath.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporaryPath.c_str());
  return ok;
}

}  // namespace platform
