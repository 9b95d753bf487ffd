#pragma once
// `CorvelVideoShmRegion`: a process's handle on the video frame region. The camera stream
// publishes BGRA frames through it; the console player pins and reads the newest frame through
// its own instance, each pin a `PinnedVideoFrame` that ends itself.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/video_region/format.h"
#include "common/video_region/mapping.h"
#include "common/video_region/wake.h"

namespace video_region {

// One BGRA frame as the capture layer hands it over, readable for the duration of the call:
// `height` rows of 4 x `width` bytes, `bytesPerRow` apart, top row first.
struct BgraPixels {
  const uint8_t* base = nullptr;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bytesPerRow = 0;
};

// What the player reads about a pinned frame: its sequence, slot, geometry and format.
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

// A reader instance's pin counts, shared with the pins it hands out so that a pin may end after
// its instance has gone. `base` is the mapping the pin mask is written to; null while unmapped.
struct PinBook {
  std::mutex lock;
  int64_t counts[kSlotCount] = {};
  uint8_t* base = nullptr;

  void add(int slot);
  void remove(int slot);  // nothing while unmapped; a count of 0 stays 0, the mask is refreshed
  void clear();           // every count to 0, the mask and its time cleared
  void writeMask();       // with `lock` held
};

// One frame held in its slot: the writer leaves the slot alone until this value ends its pin, by
// going out of scope or by `release()`. Move-only; moving hands the pin over.
class PinnedVideoFrame {
 public:
  PinnedVideoFrame() = default;
  // A record made by hand that pins nothing.
  explicit PinnedVideoFrame(const AcquiredVideoFrame& record) : frame_(record) {}
  PinnedVideoFrame(PinnedVideoFrame&& other) noexcept : pins_(std::move(other.pins_)), frame_(other.frame_) {}
  PinnedVideoFrame& operator=(PinnedVideoFrame&& other) noexcept;
  PinnedVideoFrame(const PinnedVideoFrame&) = delete;
  PinnedVideoFrame& operator=(const PinnedVideoFrame&) = delete;
  ~PinnedVideoFrame() { release(); }

  // Ends the pin now (once; later calls do nothing). The record stays readable, the bytes do not.
  void release();
  bool holdsPin() const { return pins_ != nullptr; }
  const AcquiredVideoFrame& operator*() const { return frame_; }
  const AcquiredVideoFrame* operator->() const { return &frame_; }

 private:
  friend class CorvelVideoShmRegion;
  PinnedVideoFrame(std::shared_ptr<PinBook> pins, const AcquiredVideoFrame& record)
      : pins_(std::move(pins)), frame_(record) {}

  std::shared_ptr<PinBook> pins_;
  AcquiredVideoFrame frame_;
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

  // Reader side. The newest frame (or, ordered, the oldest one after `lastSeq` still in a slot),
  // pinned; none when nothing new is readable, unless `force` asks for `lastSeq` again.
  std::optional<PinnedVideoFrame> pinLatestFrame(uint64_t lastSeq, bool force, bool ordered);
  // Ends every pin of this instance at once; pins still held find a count of 0 when they end.
  void releaseAllSlots();
  VideoRegionStatus readStatus();
  void setRequestedSharpness(int64_t level);

 private:
  uint8_t* map(MapRole role);

  std::mutex mapMutex_;  // serialises mapping and unmapping
  std::atomic<uint8_t*> basePtr_ = nullptr;
  std::shared_ptr<uint8_t> mapping_;  // this instance's reference to the mapping at basePtr_
  std::string lastError_;             // the last mapping failure reported, so a retry per frame stays quiet

  const std::shared_ptr<PinBook> pins_ = std::make_shared<PinBook>();

  std::mutex wakeMutex_;
  VideoWakeSender wake_;
};

// The wake socket path from CORVEL_VIDEO_WAKE_SOCK: set, not empty and at most 103 bytes.
std::optional<std::string> videoWakeSocketPath();

// Removes the region's name and the wake socket's path (only when it is a socket). Processes
// that still have the region mapped keep their mapping.
void removeVideoShmObjects();

}  // namespace video_region
