/*
 * Screens names from the environment before they reach system calls; an unset variable reads as
 * empty, which both checks refuse.
 */
#include "common/video_region/names.h"

#include <cstdlib>

namespace video_region {

// A NUL inside would cut the name short at c_str().
bool isAcceptedRegionName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxRegionNameBytes && name.front() == '/' &&
         name.find('/', 1) == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool isAcceptedWakePath(std::string_view path) {
  return !path.empty() && path.size() <= kMaxWakePathBytes && path.find('\0') == std::string_view::npos;
}

std::string environmentValue(const char* variable) {
  const char* value = std::getenv(variable);
  return value ? std::string(value) : std::string();
}

}  // namespace video_region
