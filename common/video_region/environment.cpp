// The region's and the wake socket's names as the environment gives them, and their removal.
#include <sys/mman.h>

#include "common/video_region/names.h"
#include "common/video_region/region.h"
#include "common/video_region/wake.h"

namespace video_region {

std::optional<std::string> videoWakeSocketPath() {
  std::string path = environmentValue(kWakePathVariable);
  if (!isAcceptedWakePath(path)) return std::nullopt;
  return path;
}

void removeVideoShmObjects() {
  const std::string name = environmentValue(kRegionNameVariable);
  if (isAcceptedRegionName(name)) shm_unlink(name.c_str());
  if (const std::optional<std::string> path = videoWakeSocketPath()) removeWakeSocket(*path);
}

}  // namespace video_region
