#pragma once
// Names of the video frame region and of its wake socket, and the rules both must meet.

#include <string>
#include <string_view>

namespace video_region {

inline constexpr char kRegionNameVariable[] = "CORVEL_VIDEO_SHM_PATH";
inline constexpr char kWakePathVariable[] = "CORVEL_VIDEO_WAKE_SOCK";

inline constexpr size_t kMaxRegionNameBytes = 31;  // the leading "/" included
inline constexpr size_t kMaxWakePathBytes = 103;   // fits a unix socket address with its NUL

// A region name begins with "/", has no further "/" and at most 31 bytes.
bool isAcceptedRegionName(std::string_view name);

// A wake path is not empty and has at most 103 bytes.
bool isAcceptedWakePath(std::string_view path);

// The variable's value; empty when it is unset.
std::string environmentValue(const char* variable);

}  // namespace video_region
