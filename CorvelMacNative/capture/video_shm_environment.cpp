// The region's and the wake socket's names as the environment gives them, and their removal.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CorvelMacNative/capture/corvel_video_shm_region.h"
#include "common/video_shm_names.h"

namespace capture {

using namespace video_region;

std::optional<std::string> videoWakeSocketPath() {
  std::string path = environmentValue(kWakePathVariable);
  if (!isAcceptedWakePath(path)) return std::nullopt;
  return path;
}

void removeVideoShmObjects() {
  const std::string name = environmentValue(kRegionNameVariable);
  if (isAcceptedRegionName(name)) shm_unlink(name.c_str());
  // Only a socket is removed: the variable must not turn this into deleting some other file.
  if (const std::optional<std::string> path = videoWakeSocketPath()) {
    struct stat info {};
    if (lstat(path->c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) unlink(path->c_str());
  }
}

}  // namespace capture
