// Opening, writer side and teardown of `CorvelVideoShmRegion`.
#include "common/video_region/region.h"

#include <cstdio>

#include "common/video_region/names.h"
#include "common/video_region/writer.h"

namespace video_region {

CorvelVideoShmRegion::~CorvelVideoShmRegion() {
  releaseAllSlots();
  // Pins that outlive the instance find no mapping and write nothing.
  std::lock_guard pins(pins_->lock);
  pins_->base = nullptr;
  basePtr_.store(nullptr, std::memory_order_release);
}

uint8_t* CorvelVideoShmRegion::mapIfNeeded() { return map(MapRole::Reader); }

std::shared_ptr<uint8_t> CorvelVideoShmRegion::sharedMapping() {
  if (!map(MapRole::Reader)) return nullptr;
  std::lock_guard lock(mapMutex_);
  return mapping_;
}

uint8_t* CorvelVideoShmRegion::map(MapRole role) {
  if (uint8_t* base = basePtr_.load(std::memory_order_acquire)) return base;
  std::lock_guard lock(mapMutex_);
  if (uint8_t* base = basePtr_.load(std::memory_order_acquire)) return base;

  // Without a name the region is simply not used.
  const std::string name = environmentValue(kRegionNameVariable);
  if (name.empty()) return nullptr;
  MapResult result = mapVideoShmRegion(name, role);
  if (!result.base) {
    // Failing to map is silent (the frame is just not published or shown), except for an object
    // of another user or mode: someone else may be tampering with it, which is worth a line.
    if (result.foreignObject && result.error != lastError_) {
      std::fprintf(stderr, "%s\n", result.error.c_str());
      lastError_ = std::move(result.error);
    }
    return nullptr;
  }
  lastError_.clear();
  mapping_ = std::shared_ptr<uint8_t>(result.base, [](uint8_t* base) { unmapVideoShmRegion(base); });
  {
    std::lock_guard pins(pins_->lock);
    pins_->base = result.base;
  }
  basePtr_.store(result.base, std::memory_order_release);
  return result.base;
}

void CorvelVideoShmRegion::publishBgra(const BgraPixels& pixels, uint32_t sourceMode) {
  uint8_t* base = map(MapRole::Writer);
  if (!base) return;
  if (pixels.width < 1 || pixels.height < 1 || !pixels.base) return;
  if (pixels.bytesPerRow < 0 || uint64_t(pixels.bytesPerRow) / 4 < uint64_t(pixels.width)) return;

  SourceFrame frame;
  frame.pixelFormat = kPixelFormatBgra;
  frame.width = uint64_t(pixels.width);
  frame.height = uint64_t(pixels.height);
  frame.image = {pixels.base, uint64_t(pixels.bytesPerRow)};
  if (publishFrame(base, frame, sourceMode, wallClockMs())) sendWake();
}

void CorvelVideoShmRegion::sendWake() {
  std::lock_guard lock(wakeMutex_);
  if (!wake_.isOpen()) {
    const std::optional<std::string> path = videoWakeSocketPath();
    if (!path || !wake_.open(*path)) return;
  }
  wake_.send();
}

void CorvelVideoShmRegion::close(uint32_t sourceMode) {
  releaseAllSlots();
  std::lock_guard lock(mapMutex_);
  uint8_t* base = basePtr_.load(std::memory_order_acquire);
  if (!base) return;
  if (resetSourceMode(*headerAt(base), sourceMode)) sendWake();
  {
    // A pin ending late on another thread writes the mask under the pin lock; once the pointer
    // is cleared under that lock it finds no mapping and writes nothing.
    std::lock_guard pins(pins_->lock);
    pins_->base = nullptr;
    basePtr_.store(nullptr, std::memory_order_release);
  }
  // Only this instance's reference goes: a GPU buffer still reading a slot keeps the mapping.
  mapping_.reset();
}

}  // namespace video_region
