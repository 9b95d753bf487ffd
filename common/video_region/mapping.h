#pragma once
// Opening and mapping the video frame region by name.

#include <cstdint>
#include <string>
#include <string_view>

namespace video_region {

// A writer also clears a `writingSlot` left behind by an earlier writer that stopped mid-frame;
// a reader never touches it when the region is already initialised.
enum class MapRole { Reader, Writer };

struct MapResult {
  uint8_t* base = nullptr;     // start of the whole region's mapping; null on failure
  std::string error;           // why it failed, for one log line; empty on success
  bool foreignObject = false;  // refused: the object belongs to another user or has another mode
};

// Opens the named region, creating it with mode 0600 when missing; refuses an object that does
// not belong to the current user with mode 0600; sizes it and reserves its memory, so a full
// tmpfs fails here rather than with SIGBUS on first touch; maps it read-write and initialises
// magic, version and `writingSlot`. Frames and sequence numbers already there are kept.
MapResult mapVideoShmRegion(std::string_view name, MapRole role);

void unmapVideoShmRegion(uint8_t* base);

}  // namespace video_region
