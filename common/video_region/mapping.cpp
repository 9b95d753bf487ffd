/*
 * Turns a region name into a writable shared mapping. The name is checked, the object opened or
 * created, its owner and mode verified and its size and memory secured; only then is it mapped and
 * its header stamped. Each step relies on the ones before it, and a failure ends the call with a
 * null base and a one-line reason. The descriptor is closed on success as well, because a mapping
 * stays valid without it.
 */
#include "common/video_region/mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/video_region/format.h"
#include "common/video_region/names.h"

namespace video_region {

namespace {

constexpr mode_t kRegionMode = 0600;

std::string failure(const std::string& name, const std::string& what) {
  return "video frame region " + name + ": " + what;
}

std::string failure(const std::string& name, const char* call, int error) {
  return failure(name, std::string(call) + " failed: " + std::strerror(error));
}

// Masks off the file type bits, so a regular file with mode 0644 gives "0644" and mode 0 gives
// "0000". The longest result, "07777", fits the buffer with its NUL.
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "0%03o", unsigned(mode & 07777));
  return text;
}

// Opens the object, creating it when missing. A newly created object gets exactly mode 0600
// whatever the umask; an existing one is checked by the caller.
int openOrCreate(const std::string& name, int& error) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_EXCL tells a fresh object from an existing one, so the fchmod below never changes the mode
    // of an object somebody else made.
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, kRegionMode);
    if (fd >= 0) {
      if (fchmod(fd, kRegionMode) != 0) {
        error = errno;
        ::close(fd);
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) break;
    fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd >= 0 || errno != ENOENT) return fd >= 0 ? fd : (error = errno, -1);
    // Removed between the two calls: try creating again.
  }
  error = errno;
  return -1;
}

// Magic goes in last, after a fence, so a process that sees it also finds the version and
// `writingSlot` set.
void initialiseHeader(VideoShmHeader& header, MapRole role) {
  fence();
  const bool initialised = load(header.magic, std::memory_order_acquire) == kMagic;
  store(header.version, kVersion, std::memory_order_release);
  if (!initialised || role == MapRole::Writer) store(header.writingSlot, -1, std::memory_order_release);
  if (!initialised) {
    fence();
    store(header.magic, kMagic, std::memory_order_release);
  }
  fence();
}

}  // namespace

MapResult mapVideoShmRegion(std::string_view nameView, MapRole role) {
  const std::string name(nameView);
  if (!isAcceptedRegionName(name)) {
    return {nullptr, failure("\"" + name + "\"",
                             "name refused: it must begin with \"/\", contain no other \"/\" "
                             "and have at most 31 bytes")};
  }

  int error = 0;
  const int fd = openOrCreate(name, error);
  if (fd < 0) return {nullptr, failure(name, "shm_open", error)};

  auto fail = [&](std::string text) {
    ::close(fd);
    return MapResult{nullptr, std::move(text)};
  };

  struct stat info {};
  if (fstat(fd, &info) != 0) return fail(failure(name, "fstat", errno));
  // The mask keeps the set-id and sticky bits, so the mode must be 0600 exactly.
  if (info.st_uid != geteuid() || (info.st_mode & 07777) != kRegionMode) {
    MapResult refused =
        fail(failure(name, "refused: it belongs to uid " + std::to_string(info.st_uid) + " with mode " +
                               octal(info.st_mode) + "; it must belong to uid " + std::to_string(geteuid()) +
                               " with mode 0600"));
    refused.foreignObject = true;
    return refused;
  }

  // Only grows the object; a larger one keeps its size. The added bytes read as zero, so a new
  // region starts without magic and with `publishSeq` 0.
  if (uint64_t(info.st_size) < kRegionSize && ftruncate(fd, off_t(kRegionSize)) != 0) {
    const int truncateError = errno;
    // Another process may have sized it meanwhile.
    if (fstat(fd, &info) != 0 || uint64_t(info.st_size) < kRegionSize) {
      return fail(failure(name, "ftruncate", truncateError));
    }
  }
  // posix_fallocate returns its error instead of setting errno.
  if (const int reserveError = posix_fallocate(fd, 0, off_t(kRegionSize)); reserveError != 0) {
    return fail(failure(name, "reserving its memory", reserveError));
  }

  void* mapping = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Saved before the close, which may overwrite errno.
  const int mapError = errno;
  ::close(fd);
  if (mapping == MAP_FAILED) return {nullptr, failure(name, "mmap", mapError)};

  auto* base = static_cast<uint8_t*>(mapping);
  initialiseHeader(*headerAt(base), role);
  return {base, {}};
}

void unmapVideoShmRegion(uint8_t* base) {
  if (base) munmap(base, kRegionSize);
}

}  // namespace video_region
