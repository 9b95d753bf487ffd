// What the program knows of the machine it runs on: its displays, the permissions it holds and
// the operating system's version. The backend answers them (see backend_roles.h).
#pragma once

#include <cstdint>
#include <string>

#include "CorvelMacNative/platform/api/drawing/geometry.h"

namespace platform {

struct Display {
  std::uint32_t id = 0;
  std::string name;
  Rect frame;
  Rect visibleFrame;
  double scale = 1;
};

struct PermissionSettings {
  bool screenRecording = true;
  bool accessibility = true;
};

struct OsVersion {
  int major = 14;
  int minor = 0;
  int patch = 0;
  friend auto operator<=>(const OsVersion&, const OsVersion&) = default;
};

}  // namespace platform
