#pragma once
// `CorvelVideoShmRegion`: this program's handle on the video frame region. The camera stream
// publishes BGRA frames through it; the console player pins and reads the newest frame through
// its own instance. The layout and the writer protocol live in common/.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/video_shm_format.h"
#include "common/video_shm_mapping.h"
#include "common/video_wake_sender.h"

namespace capture {

// One BGRA frame as the capture layer hands it over, readable for the duration of the call:
// `height` rows of 4 x `width` bytes, `bytesPerRow` apart, top row first.
struct BgraPixels {
  const uint8_t* base = nullptr;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bytesPerRow = 0;
};

// One pinned slot handed to the player; the pin ends with `releaseSlot(slot)`, exactly once.
struct AcquiredVideoFrame {
  uint64_t seq = 0;
  int slot = 0;
  uint32_t sourceMode = 0;
  uint32_t requestedSharpness = 0;
  uint32_t pixelFormat = 0;  // 1 = NV12, anything else BGRA
  uint32_t colorFlags = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bytesPerRow = 0;  // luma stride for NV12
  int64_t uvOffset = 0;
  int64_t uvStride = 0;
  int64_t publishTimeMs = 0;
  int64_t slotOffset = 0;  // byte offset of the slot within the region
  const uint8_t* slotAddress = nullptr;
};

struct VideoRegionStatus {
  uint32_t sourceMode = 0;
  uint64_t publishSeq = 0;
  uint32_t requestedSharpness = 1;  // the player's default level when nothing is readable
};

class CorvelVideoShmRegion {
 public:
  CorvelVideoShmRegion() = default;
  // Releases this instance's pins, unmaps and closes the wake socket; leaves `sourceMode` and
  // the names alone.
  ~CorvelVideoShmRegion();
  CorvelVideoShmRegion(const CorvelVideoShmRegion&) = delete;
  CorvelVideoShmRegion& operator=(const CorvelVideoShmRegion&) = delete;

  // Maps the region named by CORVEL_VIDEO_SHM_PATH once; null when it cannot (tried again on
  // the next call). Safe to call from several threads.
  uint8_t* mapIfNeeded();
  // The same mapping, shared: it stays mapped while any copy lives, even after this instance
  // unmaps or goes (a GPU buffer made over it keeps it). Null when the region cannot be mapped.
  std::shared_ptr<uint8_t> sharedMapping();

  // Writer side.
  void publishBgra(const BgraPixels& pixels, uint32_t sourceMode);
  void sendWake();
  void close(uint32_t sourceMode);

  // Reader side.
  std::optional<AcquiredVideoFrame> acquireLatestFrame(uint64_t lastSeq, bool force, bool ordered);
  void releaseSlot(int64_t slot);
  void releaseAllSlots();
  VideoRegionStatus readStatus();
  void setRequestedSharpness(int64_t level);

 private:
  uint8_t* map(video_region::MapRole role);
  void pin(int slot);
  void unpin(int slot);
  void writePinMask();  // with pinLock_ held

  std::mutex mapMutex_;  // serialises mapping and unmapping
  std::atomic<uint8_t*> basePtr_ = nullptr;
  std::shared_ptr<uint8_t> mapping_;  // this instance's reference to the mapping at basePtr_
  std::string lastError_;             // the last mapping failure reported, so a retry per frame stays quiet

  std::mutex pinLock_;
  int64_t slotRefCounts_[video_region::kSlotCount] = {};

  std::mutex wakeMutex_;
  video_region::VideoWakeSender wake_;
};

// The wake socket path from CORVEL_VIDEO_WAKE_SOCK: set, not empty and at most 103 bytes.
std::optional<std::string> videoWakeSocketPath();

// Removes the region's name and the wake socket's path (only when it is a socket). Processes
// that still have the region mapped keep their mapping.
void removeVideoShmObjects();

}  // namespace capture
